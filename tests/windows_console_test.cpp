// What a Windows console is handed for a read: the UTF-16 text of the line where its bytes are
// UTF-8, its bytes as they are where they are not; and what a console (one of the test's own,
// where one can be made) then shows, in code page 437 as most consoles are set.
#include "devices/console/WindowsConsole.h"
#include "scanner/decodeImage.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace quodline {
namespace {

TEST(ConsoleText, WellFormedUtf8IsItsCharacters)
{
    const struct {
        const char* what;
        std::string bytes;
        std::wstring text;
    } cases[] = {
        {"ASCII", "Quodline 0123\n", L"Quodline 0123\n"},
        {"Latin letters of two bytes", "Gr\xC3\xBC\xC3\x9F" "e", L"Gr\u00FC\u00DFe"},
        {"CJK of three bytes", "\xE6\x9D\xB1\xE4\xBA\xAC", L"\u6771\u4EAC"},
        {"past the BMP: a surrogate pair", "\xF0\x9F\x93\xA6", L"\xD83D\xDCE6"},
        {"the largest code point", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
        {"controls already shown as text", "\\x1B[2J caf\xC3\xA9\r\n", L"\\x1B[2J caf\u00E9\r\n"},
        {"nothing", "", L""},
    };
    for (const auto& c : cases) {
        const std::optional<std::wstring> text = utf16FromUtf8(c.bytes);
        ASSERT_TRUE(text.has_value()) << c.what;
        EXPECT_EQ(*text, c.text) << c.what;
    }
}

TEST(ConsoleText, BytesThatAreNotUtf8AreNoText)
{
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"Latin-1", "caf\xE9"},
        {"Shift_JIS", "\x93\x8C\x8B\x9E"},
        {"a continuation byte alone", "a\x80z"},
        {"a sequence cut short", "Gr\xC3"},
        {"a sequence cut by ASCII", "\xE6\x9D" "A"},
        {"an overlong slash", "\xC0\xAF"},
        {"an overlong of three bytes", "\xE0\x80\xAF"},
        {"a surrogate half", "\xED\xA0\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80"},
        {"no UTF-8 byte at all", "\xFF\xFE"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(utf16FromUtf8(c.bytes).has_value()) << c.what;
}

// A console of the test's own, in code page 437, its screen buffer read back after each write.
class TestConsole {
public:
    TestConsole()
    {
        // The test's own console, or the one it was started with.
        allocated_ = AllocConsole() != 0;
        previousCodePage_ = GetConsoleOutputCP();
        SetConsoleOutputCP(437);
        screen_ = CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, 0, nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
        if (screen_ == INVALID_HANDLE_VALUE)
            screen_ = nullptr;
    }
    ~TestConsole()
    {
        if (screen_)
            CloseHandle(screen_);
        if (previousCodePage_)
            SetConsoleOutputCP(previousCodePage_);
        if (allocated_)
            FreeConsole();
    }
    TestConsole(const TestConsole&) = delete;
    TestConsole& operator=(const TestConsole&) = delete;

    HANDLE handle() const { return screen_; }

    // The characters of the buffer's first row, less the blanks after them.
    std::wstring firstRow() const
    {
        std::vector<wchar_t> row(80);
        DWORD read = 0;
        if (!ReadConsoleOutputCharacterW(screen_, row.data(), static_cast<DWORD>(row.size()), COORD{0, 0}, &read))
            return L"(unreadable)";
        std::wstring shown(row.data(), read);
        shown.erase(shown.find_last_not_of(L' ') + 1);
        return shown;
    }

    void clear() const
    {
        DWORD written = 0;
        FillConsoleOutputCharacterW(screen_, L' ', 80 * 25, COORD{0, 0}, &written);
        SetConsoleCursorPosition(screen_, COORD{0, 0});
    }

private:
    bool allocated_ = false;
    UINT previousCodePage_ = 0;
    HANDLE screen_ = nullptr;
};

TEST(ConsoleOutput, AReadShowsItsCharactersWhateverTheCodePage)
{
    const TestConsole console;
    // Wine makes a console where it runs on a terminal; the test that runs there says so.
    if (!console.handle() && std::getenv("QUODLINE_TEST_CONSOLE"))
        FAIL() << "no console, though the test runs on a terminal";
    if (!console.handle())
        GTEST_SKIP() << "no console can be made here";
    const struct {
        const char* what;
        std::string bytes; // as the symbol holds them
        std::wstring shown;
    } cases[] = {
        {"UTF-8 text", "Gr\xC3\xBC\xC3\x9F" "e \xE6\x9D\xB1\xE4\xBA\xAC", L"Gr\u00FC\u00DFe \u6771\u4EAC"},
        {"UTF-8 with controls", "\x1B]0;owned\x07 caf\xC3\xA9 \xC2\x9B", L"\\x1B]0;owned\\x07 caf\u00E9 \\xC2\\x9B"},
        // Bytes that are not UTF-8 as code page 437 shows them: 0xE9 is a theta there.
        {"Latin-1, as before", "caf\xE9", L"caf\u0398"},
    };
    for (const auto& c : cases) {
        console.clear();
        ConsoleBuffer buffer(console.handle());
        std::ostream out(&buffer);
        const std::string line = showControls(c.bytes) + '\n';
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        out.flush();
        EXPECT_TRUE(out) << c.what;
        EXPECT_EQ(console.firstRow(), c.shown) << c.what;
    }
}

} // namespace
} // namespace quodline
