#pragma once

#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

namespace quodline {

// The UTF-16 text that `bytes` hold where they are well-formed UTF-8 (each character in its
// shortest form, no surrogate halves, nothing past U+10FFFF); nothing where they are not.
std::optional<std::wstring> utf16FromUtf8(std::string_view bytes);

// Standard output where it is a Windows console. A console shows the bytes a program writes in its
// code page (437 or 850 on most machines, rarely UTF-8), so each piece the program flushes (the
// banner, a read's line) that is well-formed UTF-8 is written as its characters through the wide
// console API, whatever the code page; a piece that is not goes to the console as its bytes, which
// the code page shows as it does any other program's.
class ConsoleBuffer final : public std::streambuf {
public:
    // `console`: the console's output handle (a HANDLE), which stays the caller's.
    explicit ConsoleBuffer(void* console);
    ~ConsoleBuffer() override;
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;

protected:
    int_type overflow(int_type byte) override;
    std::streamsize xsputn(const char* bytes, std::streamsize count) override;
    // Writes what was put since the last flush; -1 when the console does not take it all.
    int sync() override;

private:
    bool writeCharacters(const std::wstring& text);
    bool writeBytes(std::string_view bytes);

    void* console_;
    std::string pending_;
};

} // namespace quodline
