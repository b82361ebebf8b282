#include <gtest/gtest.h>

#include "config/app_context.h"
#include "config/embedded_assets.h"

namespace orvanto::config {
namespace {

TEST(EmbeddedAssets, EveryEntryDecompressesToItsFileWithItsType) {
    auto table = embedded_assets();
    ASSERT_FALSE(table.empty());
    bool has_index = false;
    for (const auto& entry : table) {
        ASSERT_TRUE(entry.path.starts_with("/")) << entry.path;
        auto asset = find_embedded_asset(entry.path);
        ASSERT_TRUE(asset) << entry.path;
        EXPECT_EQ(asset->bytes.size(), entry.size) << entry.path;
        EXPECT_EQ(asset->content_type, content_type_for_path(entry.path));
        has_index = has_index || entry.path == "/index.html";
    }
    EXPECT_TRUE(has_index);
    auto page = find_embedded_asset("/index.html");
    EXPECT_EQ(page->content_type, "text/html");
    EXPECT_NE(page->bytes.find("<html"), std::string::npos);
}

TEST(EmbeddedAssets, EqualFilesShareOneStoredCopy) {
    auto table = embedded_assets();
    for (const auto& a : table) {
        for (const auto& b : table) {
            if (&a == &b) continue;
            if (find_embedded_asset(a.path)->bytes == find_embedded_asset(b.path)->bytes) {
                EXPECT_EQ(a.compressed.data(), b.compressed.data()) << a.path << " " << b.path;
            }
        }
    }
    // The page icon and the sidebar's tagged copy of it answer the same bytes.
    auto logo = find_embedded_asset("/logo.png");
    ASSERT_TRUE(logo);
    EXPECT_TRUE(logo->bytes.starts_with("\x89PNG"));
    for (const auto& entry : table) {
        if (entry.path.starts_with("/assets/logo-")) {
            EXPECT_EQ(find_embedded_asset(entry.path)->bytes, logo->bytes);
        }
    }
}

TEST(EmbeddedAssets, AnyOtherPathIsNotFound) {
    for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html?v=1", "/index.html/", "/../index.html",
                             "//index.html", "/assets", "/assets/", "/nonexistent.js"})
        EXPECT_FALSE(find_embedded_asset(path)) << path;
}

TEST(EmbeddedAssets, ContentTypeByExtension) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html"},
        {"/assets/index-Ab12Cd34.js", "text/javascript"},
        {"/assets/index-Ab12Cd34.css", "text/css"},
        {"/logo.png", "image/png"},
        {"/LOGO.PNG", "image/png"},
        {"/icon.svg", "image/svg+xml"},
        {"/data.bin", "application/octet-stream"},
        {"/no-extension", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
        {"/archive.tar.js", "text/javascript"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

TEST(AppContext, IdentityAndTheMainWindow) {
    auto context = build_app_context();
    EXPECT_EQ(context.identity.product_name, "Orvanto");
    EXPECT_EQ(context.identity.version, "0.1.0");
    EXPECT_EQ(context.identity.identifier, "com.kelmira.zentrova");

    ASSERT_EQ(context.windows.size(), 1u);
    const WindowConfig* main = context.find_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->title, "Orvanto");
    EXPECT_EQ(main->url, "index.html");
    EXPECT_EQ(main->width, 1280);
    EXPECT_EQ(main->height, 820);
    EXPECT_EQ(main->min_width, 960);
    EXPECT_EQ(main->min_height, 640);
    EXPECT_TRUE(main->resizable);
    EXPECT_FALSE(main->center);
    EXPECT_EQ(context.find_window("other"), nullptr);
}

TEST(AppContext, OnlyADevelopmentBuildLoadsTheDevServer) {
    auto build = build_app_context().build;
    if (ORVANTO_DEV_SERVER_BUILD) {
        EXPECT_EQ(build.dev_url, "http://127.0.0.1:1420");
    } else {
        EXPECT_FALSE(build.dev_url);
    }
}

TEST(AppContext, DefaultWindowIconIsTheDecoded32PixelIcon) {
    auto icon = build_app_context().default_window_icon;
    ASSERT_EQ(icon.width, 32u);
    ASSERT_EQ(icon.height, 32u);
    ASSERT_EQ(icon.rgba.size(), 4096u);
    auto alpha = [&](int x, int y) { return icon.rgba[(y * 32 + x) * 4 + 3]; };
    // The mark sits on a rounded tile: transparent corners, an opaque middle.
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
}

TEST(AppContext, OpenerAllowsOnlyWebMailAndPhoneAddresses) {
    auto access = build_app_context().access;
    EXPECT_EQ(access.window_label, "main");
    EXPECT_TRUE(access.allows_operation("pickPath"));
    EXPECT_TRUE(access.allows_operation("openUrl"));
    EXPECT_FALSE(access.allows_operation("writeFile"));

    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://example.org/help", true},
        {"http://127.0.0.1:1420/", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"mailto:help@example.org", true},
        {"tel:+15550100", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org", false},
        {"httpx://example.org", false},
        {"", false},
        {"/index.html", false},
        {"https", false},
        {" https://example.org", false},
        {"data:text/html,hi", false},
    };
    for (const auto& c : cases) {
        auto result = access.check_open_url(c.url);
        EXPECT_EQ(result.ok(), c.allowed) << c.url;
        if (!c.allowed) {
            EXPECT_NE(result.error().find(c.url), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace orvanto::config
