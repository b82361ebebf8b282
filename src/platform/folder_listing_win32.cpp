#include "platform/folder_listing.h"

#include <string>

#include "platform/handle_win32.h"

namespace orvanto::platform {

namespace {

// The folder in the form that lifts the system's 260-character limit on paths: whole, with
// backslashes and without "." or ".." (which that form does not resolve), behind "\\?\".
// NB: mingw-w64's directory_iterator makes the path whole into a MAX_PATH buffer, and for a longer
// one lists the working folder instead.
std::wstring long_form(const std::filesystem::path& folder) {
    const std::wstring& given = folder.native();
    if (given.starts_with(L"\\\\?\\")) return given;
    std::wstring whole(given.size() + MAX_PATH, L'\0');
    for (;;) {
        DWORD length = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(whole.size()), whole.data(), nullptr);
        if (length == 0) return given;
        if (length < whole.size()) {
            whole.resize(length);
            break;
        }
        whole.resize(length);
    }
    if (whole.starts_with(L"\\\\.\\")) return whole;  // a device: no long form
    if (whole.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + whole.substr(2);
    return L"\\\\?\\" + whole;
}

enum class LinkTarget { none, file, folder };

// What a link names: opening follows the link.
LinkTarget link_target(const std::wstring& path) {
    constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    auto file = win32::handle_from_invalid(
        ::CreateFileW(path.c_str(), 0, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!file.valid() || !::GetFileInformationByHandle(file.get(), &information)) return LinkTarget::none;
    return (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? LinkTarget::folder : LinkTarget::file;
}

bool is_regular(DWORD attributes) { return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0; }

}  // namespace

Result<std::vector<FolderEntry>> list_folder(const std::filesystem::path& folder) {
    std::wstring base = long_form(folder);
    if (!base.empty() && base.back() != L'\\') base += L'\\';
    WIN32_FIND_DATAW found;
    win32::UniqueFindHandle listing(::FindFirstFileExW((base + L'*').c_str(), FindExInfoBasic, &found,
                                                       FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
    std::vector<FolderEntry> entries;
    if (!listing.valid()) {
        DWORD code = ::GetLastError();
        // Only a drive's root lists neither "." nor "..": with nothing in it, there is no match.
        DWORD attributes = ::GetFileAttributesW(base.c_str());
        if (code == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return entries;
        return make_error(win32::error_text(code));
    }
    do {
        std::wstring_view name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD attributes = found.dwFileAttributes;
        bool regular = is_regular(attributes);
        bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A dangling link is neither; a junction or a folder link is a folder once followed.
            LinkTarget target = link_target(base + std::wstring(name));
            regular = regular && target == LinkTarget::file;
            is_folder = target == LinkTarget::folder;
        }
        const bool hidden = (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
        entries.push_back({folder / std::wstring(name), regular, is_folder, hidden});
    } while (::FindNextFileW(listing.get(), &found));
    return entries;
}

}  // namespace orvanto::platform
