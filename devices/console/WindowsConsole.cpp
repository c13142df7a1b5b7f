/*
 * Gathers the bytes put into a stream buffer and hands them to a Windows console on each flush.
 * With no put area set, single characters arrive through overflow and runs through xsputn, both
 * appending to one pending string. sync then converts that string whole and picks the wide or the
 * byte path.
 */
#include "devices/console/WindowsConsole.h"

#include <windows.h>

#include <algorithm>

namespace quodline {

std::optional<std::wstring> utf16FromUtf8(std::string_view bytes)
{
    // The conversion returns 0 for a zero length as it does for a failure, so empty text is
    // answered before it.
    if (bytes.empty())
        return std::wstring();
    // Windows' own conversion, which with MB_ERR_INVALID_CHARS refuses ill-formed UTF-8 (stray or
    // missing continuation bytes, overlong forms, surrogate halves, code points past U+10FFFF).
    const auto size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), size, text.data(), length) != length)
        return std::nullopt;
    return text;
}

ConsoleBuffer::ConsoleBuffer(void* console) : console_(console) {}

ConsoleBuffer::~ConsoleBuffer() { sync(); }

ConsoleBuffer::int_type ConsoleBuffer::overflow(int_type byte)
{
    // A call with eof adds nothing and still reports success, since not_eof turns it into another
    // value.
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
    // Cleared even after a failed write, so a refused piece is not sent again with the next flush.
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
        // A success that wrote nothing counts as failure, or the loop would never advance.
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
