#include "devices/console/WindowsConsole.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>

namespace quodline {

std::optional<std::wstring> utf16FromUtf8(std::string_view bytes)
{
    std::wstring text;
    text.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        // The length of the sequence a lead byte starts, and the least code point that needs it.
        std::size_t length = 0;
        char32_t point = 0;
        char32_t least = 0;
        if (lead < 0x80) {
            length = 1, point = lead;
        } else if (lead >= 0xC0 && lead < 0xE0) {
            length = 2, point = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead < 0xF0) {
            length = 3, point = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead < 0xF8) {
            length = 4, point = lead & 0x07, least = 0x10000;
        } else {
            return std::nullopt; // a continuation byte with no lead, or no UTF-8 byte at all
        }
        if (bytes.size() - i < length)
            return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            const auto continuation = static_cast<unsigned char>(bytes[i + k]);
            if ((continuation & 0xC0) != 0x80)
                return std::nullopt;
            point = point << 6 | (continuation & 0x3F);
        }
        if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
            return std::nullopt;
        if (point >= 0x10000) {
            point -= 0x10000;
            text += static_cast<wchar_t>(0xD800 + (point >> 10));
            text += static_cast<wchar_t>(0xDC00 + (point & 0x3FF));
        } else {
            text += static_cast<wchar_t>(point);
        }
        i += length;
    }
    return text;
}

ConsoleBuffer::ConsoleBuffer(void* console) : console_(console) {}

ConsoleBuffer::~ConsoleBuffer() { sync(); }

ConsoleBuffer::int_type ConsoleBuffer::overflow(int_type byte)
{
    if (!traits_type::eq_int_type(byte, traits_type::eof()))
        pending_ += traits_type::to_char_type(byte);
    return traits_type::not_eof(byte);
}

std::streamsize ConsoleBuffer::xsputn(const char* bytes, std::streamsize count)
{
    pending_.append(bytes, static_cast<std::size_t>(count));
    return count;
}

int ConsoleBuffer::sync()
{
    if (pending_.empty())
        return 0;
    const std::optional<std::wstring> text = utf16FromUtf8(pending_);
    const bool written = text ? writeCharacters(*text) : writeBytes(pending_);
    pending_.clear();
    return written ? 0 : -1;
}

bool ConsoleBuffer::writeCharacters(const std::wstring& text)
{
    // A console takes a limited amount in one call on older Windows: the text goes in pieces.
    constexpr std::size_t kPiece = 8192;
    for (std::size_t from = 0; from < text.size();) {
        const auto count = static_cast<DWORD>(std::min(kPiece, text.size() - from));
        DWORD written = 0;
        if (!WriteConsoleW(console_, text.data() + from, count, &written, nullptr) || written == 0)
            return false;
        from += written;
    }
    return true;
}

bool ConsoleBuffer::writeBytes(std::string_view bytes)
{
    for (std::size_t from = 0; from < bytes.size();) {
        DWORD written = 0;
        if (!WriteFile(console_, bytes.data() + from, static_cast<DWORD>(bytes.size() - from), &written, nullptr)
            || written == 0)
            return false;
        from += written;
    }
    return true;
}

} // namespace quodline
