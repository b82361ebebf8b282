/*
 * Builds, once at start, the table of page files the HTTP server answers from the embedded assets:
 * each with its plain bytes, a gzip form, and the embedded brotli form when the assets carry
 * brotli. With the host script, index.html gets a script tag ahead of its own scripts and is
 * compressed again, and the script itself joins the table. find looks a request path up; choose
 * then picks the body that the request's Accept-Encoding allows.
 */
#include "platform/page_server/page_files.h"

#include <algorithm>
#include <climits>

#include <zlib.h>

#include "config/embedded_assets.h"
#include "platform/page_server/host_script.h"
#include "platform/page_server/request_checks.h"

namespace orvanto::platform {

namespace {

Result<std::string> gzip_of(std::string_view data) {
    // zlib takes input lengths as uInt, so larger input cannot be given in one call.
    if (data.size() > UINT_MAX) return make_error("a page file is too large to compress");
    z_stream stream{};
    // windowBits 16 + MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib one;
    // memLevel 9 is its largest.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        return make_error("the page files cannot be compressed");
    // deflateBound sizes the buffer so that a single Z_FINISH call can complete; any other outcome
    // is treated as failure below.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    // total_out is read before deflateEnd, and trims the unused part of the bound.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END) return make_error("the page files cannot be compressed");
    return out;
}

std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string http_host_script(bool native_dialog) {
    std::string script(HTTP_HOST_SCRIPT);
    const std::string_view mark = "NATIVE_DIALOG";
    // The script holds the mark once; only its first occurrence is replaced.
    script.replace(script.find(mark), mark.size(), native_dialog ? "true" : "false");
    return script;
}

std::string with_script_first(std::string page, std::string_view src) {
    const std::string tag = "<script src=\"" + std::string(src) + "\"></script>";
    // Before anything of the page runs: right after <head>, else at the very start.
    auto head = page.find("<head>");
    if (head == std::string::npos) return tag + page;
    // 6 is the length of "<head>"; only that exact lowercase tag matches, so "<head lang=...>"
    // puts the script at the very start instead.
    return page.insert(head + 6, tag);
}

Result<PageFiles> PageFiles::build(bool with_host_script, bool native_dialog) {
    PageFiles files;
    const bool embedded_gzip = config::embedded_asset_encoding() == config::AssetEncoding::gzip;
    for (const auto& entry : config::embedded_assets()) {
        // Entries with an empty path are skipped.
        if (entry.path.empty()) continue;
        auto asset = config::find_embedded_asset(entry.path);
        if (!asset) return make_error("the page file " + std::string(entry.path) + " cannot be read");
        PageFile file{std::string(entry.path), std::move(asset->content_type), std::move(asset->bytes), {}, {}};
        const bool changed = with_host_script && file.path == "/index.html";
        // Only index.html changes, and only when the host script is wanted.
        if (changed) file.identity = with_script_first(std::move(file.identity), HOST_SCRIPT_PATH);
        // The changed page no longer matches the embedded compressed bytes, so it is gzipped anew
        // and gets no brotli form; unchanged files reuse the embedded gzip when the assets are
        // gzip.
        if (!changed && embedded_gzip) file.gzip = std::string(as_text(entry.compressed));
        else file.gzip = ORVANTO_TRY(gzip_of(file.identity));
        if (!changed && !embedded_gzip) file.brotli = entry.compressed;
        files.m_files.push_back(std::move(file));
    }
    if (with_host_script) {
        PageFile script{std::string(HOST_SCRIPT_PATH), "text/javascript", http_host_script(native_dialog), {}, {}};
        script.gzip = ORVANTO_TRY(gzip_of(script.identity));
        files.m_files.push_back(std::move(script));
    }
    return files;
}

const PageFile* PageFiles::find(std::string_view path) const {
    // "/" is an alias; lookup is a linear scan of the table.
    if (path == "/") path = "/index.html";
    auto found = std::find_if(m_files.begin(), m_files.end(), [&](const PageFile& f) { return f.path == path; });
    return found == m_files.end() ? nullptr : &*found;
}

ChosenBody PageFiles::choose(const PageFile& file, std::string_view accept_encoding) {
    // brotli wins when both are accepted; an empty form is never chosen.
    if (!file.brotli.empty() && accepts_encoding(accept_encoding, "br")) return {as_text(file.brotli), "br"};
    if (!file.gzip.empty() && accepts_encoding(accept_encoding, "gzip")) return {file.gzip, "gzip"};
    return {file.identity, ""};
}

}  // namespace orvanto::platform
