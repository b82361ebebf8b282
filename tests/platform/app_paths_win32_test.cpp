#include "platform/app_paths.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "platform/handle_win32.h"

namespace orvanto::platform {
namespace {

TEST(Win32AppPaths, DataFolderIsTheRoamingFolderWithTheIdentifier) {
    wchar_t* roaming = nullptr;
    ASSERT_TRUE(SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &roaming)));
    std::filesystem::path expected = std::filesystem::path(roaming) / L"com.kelmira.zentrova";
    ::CoTaskMemFree(roaming);
    auto folder = application_data_folder("com.kelmira.zentrova");
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, expected);
    EXPECT_TRUE(folder->is_absolute());
    // Non-ASCII identifiers go through as UTF-8.
    EXPECT_EQ(application_data_folder("caf\xC3\xA9")->filename().native(), L"caf\u00e9");
}

TEST(Win32AppPaths, ExecutableFolderHoldsThisTest) {
    auto folder = executable_directory();
    ASSERT_TRUE(folder.has_value());
    wchar_t self[MAX_PATH];
    DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    EXPECT_EQ(*folder, std::filesystem::path(std::wstring(self, length)).parent_path());
    EXPECT_TRUE(std::filesystem::exists(*folder / std::filesystem::path(std::wstring(self, length)).filename()));
}

TEST(Win32Text, ConversionsReplaceWhatIsNotUnicode) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    const Case round_trips[] = {
        {L"", ""},
        {L"plain", "plain"},
        {L"caf\u00e9 \u65e5\u672c", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},
        {L"\U0001F3A5", "\xF0\x9F\x8E\xA5"},
    };
    for (const auto& c : round_trips) {
        EXPECT_EQ(win32::to_utf8(c.wide), c.utf8);
        EXPECT_EQ(win32::to_wide(c.utf8), c.wide);
    }
    // Unpaired surrogates in a name the system hands out.
    EXPECT_EQ(win32::to_utf8(std::wstring(L"a") + wchar_t(0xD800) + L"b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(win32::to_utf8(std::wstring(1, wchar_t(0xDC00))), "\xEF\xBF\xBD");
    // Bytes that are not UTF-8.
    EXPECT_EQ(win32::to_wide("a\xFF"
                             "b"),
              L"a\uFFFDb");
    EXPECT_EQ(win32::to_wide("\xC0\xAF"), L"\uFFFD");
    EXPECT_EQ(win32::to_wide("\xED\xA0\x80"), L"\uFFFD");
    EXPECT_EQ(win32::to_wide("\xE6\x97"), L"\uFFFD");
}

TEST(Win32Text, ErrorTextsCarryTheSystemMessageAndTheCode) {
    std::string text = win32::error_text(ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(text.ends_with(" (os error 2)")) << text;
    EXPECT_GT(text.size(), std::string(" (os error 2)").size());
    EXPECT_NE(text[text.size() - std::string(" (os error 2)").size() - 1], '\n');

    // A message that names its file by an insert ("%1 is not a valid Win32 application.") reads
    // the subject there, or a question mark when there is none; no insert is shown as it stands.
    std::string named = win32::error_text(ERROR_BAD_EXE_FORMAT, L"C:\\tools\\ffmpeg.exe");
    EXPECT_NE(named.find("C:\\tools\\ffmpeg.exe"), std::string::npos) << named;
    EXPECT_EQ(named.find('%'), std::string::npos) << named;
    EXPECT_TRUE(named.ends_with(" (os error 193)")) << named;
    std::string unnamed = win32::error_text(ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(unnamed.find('%'), std::string::npos) << unnamed;
    EXPECT_NE(unnamed.find('?'), std::string::npos) << unnamed;
}

}  // namespace
}  // namespace orvanto::platform
