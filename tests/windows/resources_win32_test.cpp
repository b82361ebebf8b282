// The version resource, manifest and icon compiled into the Windows executables, read back
// from the built orvanto-testhost.exe as Windows itself reads them.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/app_paths.h"

namespace orvanto::test {
namespace {

// Both executables are expected in the same build directory; the optional from
// executable_directory is dereferenced directly.
std::filesystem::path executable() { return *platform::executable_directory() / ORVANTO_TESTHOST; }

// Maps the built executable as a data and image-resource file, so none of its code runs while its
// resources are read through m_module.
class ExecutableResources : public ::testing::Test {
protected:
    void SetUp() override {
        m_module =
            ::LoadLibraryExW(executable().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m_module, nullptr) << ::GetLastError();
    }
    void TearDown() override {
        // TearDown also runs after a failed ASSERT in SetUp, when m_module may still be null.
        if (m_module != nullptr) ::FreeLibrary(m_module);
    }

    // Copies the resource bytes into a string sized by SizeofResource, since resources carry no
    // terminator. A resource that is not found yields an empty string, which callers treat as
    // missing.
    std::string resource(const wchar_t* type, const wchar_t* name) {
        HRSRC found = ::FindResourceW(m_module, name, type);
        if (found == nullptr) return {};
        HGLOBAL loaded = ::LoadResource(m_module, found);
        const char* data = static_cast<const char*>(::LockResource(loaded));
        return std::string(data, ::SizeofResource(m_module, found));
    }

    HMODULE m_module = nullptr;
};

TEST_F(ExecutableResources, VersionFields) {
    DWORD ignored = 0;
    DWORD size = ::GetFileVersionInfoSizeW(executable().c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> info(size);
    ASSERT_TRUE(::GetFileVersionInfoW(executable().c_str(), 0, size, info.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // The high word is the major part and the low word the minor, so 0x00000001 is 0.1, and the
    // zero LS word adds .0.0, matching the 0.1.0 strings below.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);  // 0.1
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000000u);  // .0.0
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000000u);
    EXPECT_EQ(fixed->dwFileOS, 0x40004u);  // Windows NT, 32-bit API
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
    // Only bits that the mask declares valid are compared, and none of them may be set.
    EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);

    WORD* translation = nullptr;
    ASSERT_TRUE(
        ::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    // Four bytes hold one pair of WORDs, so exactly one language and code page pair is declared.
    ASSERT_EQ(length, 4u);
    EXPECT_EQ(translation[0], 0x0000);
    EXPECT_EQ(translation[1], 0x04b0);

    struct Field {
        const wchar_t* key;
        const wchar_t* value;
    };
    const Field fields[] = {{L"CompanyName", L"kelmira"},
                            {L"FileDescription", L"Orvanto"},
                            {L"FileVersion", L"0.1.0"},
                            {L"ProductName", L"Orvanto"},
                            {L"ProductVersion", L"0.1.0"}};
    for (const auto& field : fields) {
        // The block name is that same pair in hex, 0000 then 04b0, so a string table stored under
        // any other pair would not be found.
        std::wstring query = std::wstring(L"\\StringFileInfo\\000004b0\\") + field.key;
        wchar_t* value = nullptr;
        ASSERT_TRUE(::VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
            << query.size();
        EXPECT_EQ(std::wstring(value), field.value);
    }
}

TEST_F(ExecutableResources, ManifestDependsOnCommonControlsSixAndNothingElse) {
    // The lambda captures nothing, so it converts to the callback pointer type, and the counter
    // reaches it through the LONG_PTR parameter.
    int manifests = 0;
    ::EnumResourceNamesW(
        m_module, MAKEINTRESOURCEW(24),
        [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL {
            ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LONG_PTR>(&manifests));
    EXPECT_EQ(manifests, 1);
    // Type 24 is RT_MANIFEST, and the single manifest counted above must be the one with id 1.
    std::string manifest = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
    ASSERT_FALSE(manifest.empty());
    for (const char* part : {"type=\"win32\"", "name=\"Microsoft.Windows.Common-Controls\"", "version=\"6.0.0.0\"",
                             "processorArchitecture=\"*\"", "publicKeyToken=\"6595b64144ccf1df\"", "language=\"*\""})
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    for (const char* absent : {"requestedExecutionLevel", "dpiAware", "dpiAwareness", "supportedOS"})
        EXPECT_EQ(manifest.find(absent), std::string::npos) << absent;
    std::size_t dependencies = 0;
    // Searching again from at + 1 counts each opening tag once and ends at npos.
    for (std::size_t at = manifest.find("<dependency>"); at != std::string::npos;
         at = manifest.find("<dependency>", at + 1))
        ++dependencies;
    EXPECT_EQ(dependencies, 1u);
}

#pragma pack(push, 2)
// Packing to 2 gives the stored layout of a 6-byte header and 14-byte entries. Default alignment
// would pad each entry to 16 bytes and misplace every entry after the first.
struct IconGroupHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
struct IconGroupEntry {
    BYTE width;
    BYTE height;
    BYTE colors;
    BYTE reserved;
    WORD planes;
    WORD bit_count;
    DWORD bytes;
    WORD id;
};
#pragma pack(pop)

TEST_F(ExecutableResources, IconGroupHoldsSixPngImagesInOrder) {
    std::string group = resource(MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(32512));  // RT_GROUP_ICON
    ASSERT_GE(group.size(), sizeof(IconGroupHeader));
    IconGroupHeader header;
    std::memcpy(&header, group.data(), sizeof header);
    EXPECT_EQ(header.type, 1);
    ASSERT_EQ(header.count, 6);
    // Six entries make 6 + 6 × 14 = 90 bytes, so no trailing data is allowed.
    ASSERT_EQ(group.size(), sizeof header + 6 * sizeof(IconGroupEntry));
    const int sizes[] = {32, 16, 24, 48, 64, 256};
    for (int index = 0; index < 6; ++index) {
        IconGroupEntry entry;
        std::memcpy(&entry, group.data() + sizeof header + index * sizeof entry, sizeof entry);
        // A byte cannot hold 256, so a stored 0 stands for it.
        int width = entry.width == 0 ? 256 : entry.width;
        int height = entry.height == 0 ? 256 : entry.height;
        EXPECT_EQ(width, sizes[index]) << index;
        EXPECT_EQ(height, sizes[index]) << index;
        EXPECT_EQ(entry.bit_count, 32) << index;
        // Each entry's id names a separate icon image, whose size must equal the byte count the
        // group records for it.
        std::string image = resource(MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(entry.id));  // RT_ICON
        ASSERT_EQ(image.size(), entry.bytes) << index;
        EXPECT_TRUE(image.starts_with("\x89PNG\r\n\x1a\n")) << index;
    }
}

}  // namespace
}  // namespace orvanto::test
