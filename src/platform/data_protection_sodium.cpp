#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/guarded.h"
#include "common/identity.h"
#include "platform/app_paths.h"
#include "platform/atomic_file.h"
#include "platform/data_protection_keystore.h"
#include "platform/unique_fd.h"

namespace orvanto::platform {

namespace {

constexpr std::string_view KEY_FILE_NAME = "secrets.key";
constexpr auto KEYSTORE_LIMIT = std::chrono::milliseconds(3000);
constexpr unsigned char FORMAT_VERSION = 1;
// Binds every protected value to its purpose, so that it cannot pass for another kind of data.
constexpr std::string_view ASSOCIATED_DATA = "orvanto protected secret v1";

using Key = std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

struct KeyRing {
    std::vector<Key> keys;  // the first one protects; every one is tried to unprotect
    std::string error;      // why there is none
    std::optional<std::filesystem::path> key_file;
};

std::optional<Key> decode_key(std::string_view text) {
    Key key{};
    std::size_t length = 0;
    if (sodium_base642bin(key.data(), key.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != key.size())
        return std::nullopt;
    return key;
}

std::string encode_key(const Key& key) {
    std::vector<char> text(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), key.data(), key.size(), sodium_base64_VARIANT_ORIGINAL);
    return std::string(text.data());
}

struct KeyFile {
    // Unusable: not a readable regular file (a folder, a link to nothing, a file this user cannot
    // read); Busy: the system could not open it just now, the file itself may be fine.
    enum class State { Missing, Read, Undecodable, Unusable, Busy } state = State::Missing;
    Key key{};
    std::string problem;  // what is wrong with it, e.g. "is a folder", "cannot be read: Permission denied"
};

KeyFile unusable(std::string problem) { return {KeyFile::State::Unusable, {}, std::move(problem)}; }

KeyFile read_key_file(const std::filesystem::path& path) {
    // O_NONBLOCK: a named pipe at the key path must not hold the opening up.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) {
        int code = errno;
        struct stat link {};
        if (code == ENOENT && ::lstat(path.c_str(), &link) == 0) return unusable("is a link to nothing");
        if (code == ENOENT || code == ENOTDIR) return {};
        std::string problem = std::string("cannot be read: ") + std::strerror(code);
        if (code == EMFILE || code == ENFILE || code == ENOMEM || code == EINTR)
            return {KeyFile::State::Busy, {}, std::move(problem)};
        return unusable(std::move(problem));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) return unusable(std::string("cannot be read: ") + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) return unusable("is a folder");
    if (!S_ISREG(info.st_mode)) return unusable("is not a regular file");
    std::array<char, 128> buffer{};
    ssize_t length = ::read(file.get(), buffer.data(), buffer.size());
    if (length < 0) return unusable(std::string("cannot be read: ") + std::strerror(errno));
    std::string_view text(buffer.data(), static_cast<std::size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    auto key = decode_key(text);
    if (!key) return {KeyFile::State::Undecodable, {}, "cannot be decoded"};
    return {KeyFile::State::Read, *key, {}};
}

Error key_file_error(const std::filesystem::path& path, std::string_view what, std::string_view why) {
    return make_error("the key file " + path.string() + " " + std::string(what) + ": " + std::string(why));
}

Guarded<KeyFileReporter> g_reporter;

void tell_key_file_moved(const std::filesystem::path& path, const std::filesystem::path& copy,
                         const std::string& problem) {
    std::fprintf(stderr,
                 "protection key: the key file %s %s; it is kept as %s and a new key protects what is saved from "
                 "now on. Stream keys and proxy passwords saved with the old key open again once %s can be "
                 "read.\n",
                 path.string().c_str(), problem.c_str(), copy.string().c_str(), copy.string().c_str());
    std::fflush(stderr);
    // A copy, called with no lock held: the reporter may take its time.
    const KeyFileReporter reporter = *g_reporter.lock();
    if (reporter) reporter(path, copy, problem);
}

// A key file that cannot be decoded or read may still be what older data needs: it is renamed,
// never replaced or removed, and a new key takes its place. Left where it is, it would leave
// every later save without a key and every new stream key lost at the next start.
Result<void> move_key_file_aside(const std::filesystem::path& path, const std::string& problem) {
    auto moved = move_aside(path, "unreadable");
    if (!moved) return key_file_error(path, problem + " and cannot be moved aside", moved.error());
    if (moved->has_value()) tell_key_file_moved(path, **moved, problem);
    return success();
}

// Writes the key file without ever replacing one: two processes creating it at the same moment
// both end up with the key that won. Neither this nor the rename needs hard links.
Result<Key> create_key_file(const std::filesystem::path& path, const Key& key) {
    auto folder = path.parent_path();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    ::chmod(folder.c_str(), S_IRWXU);

    std::filesystem::path temporary = path;
    temporary += ".tmp-" + std::to_string(::getpid());
    UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
    if (!file.valid()) return key_file_error(path, "cannot be created", std::strerror(errno));
    std::string text = encode_key(key) + "\n";
    bool written =
        ::write(file.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(file.get()) == 0;
    int write_error = errno;
    file.reset();
    if (!written) {
        ::unlink(temporary.c_str());
        return key_file_error(path, "cannot be written", std::strerror(write_error));
    }
    auto renamed = rename_without_replacing(temporary, path);
    ::unlink(temporary.c_str());
    auto existing = read_key_file(path);
    if (existing.state == KeyFile::State::Read) return existing.key;
    if (!renamed) return key_file_error(path, "cannot be created", renamed.error());
    return key_file_error(path, "cannot be read back", existing.problem.empty() ? "it is gone" : existing.problem);
}

void add_key(KeyRing& ring, const Key& key) {
    for (const auto& known : ring.keys)
        if (known == key) return;
    ring.keys.push_back(key);
}

KeyRing load_key_ring() {
    KeyRing ring;
    if (sodium_init() < 0) {
        ring.error = "the cryptography library cannot start";
        return ring;
    }
    auto folder = application_config_folder(BUNDLE_IDENTIFIER);
    std::optional<std::filesystem::path> key_file;
    if (folder) key_file = *folder / std::string(KEY_FILE_NAME);
    ring.key_file = key_file;

    auto stored = keystore::find_master_keys(KEYSTORE_LIMIT);
    for (const auto& text : stored.secrets)
        if (auto key = decode_key(text)) add_key(ring, *key);
    KeyFile found;
    if (key_file) found = read_key_file(*key_file);
    if (found.state == KeyFile::State::Read) add_key(ring, found.key);
    if (!ring.keys.empty()) return ring;

    Key fresh{};
    randombytes_buf(fresh.data(), fresh.size());
    if (stored.reachable && keystore::store_master_key(encode_key(fresh), KEYSTORE_LIMIT)) {
        ring.keys.push_back(fresh);
        return ring;
    }
    if (!key_file) {
        ring.error = "no secret store and no home folder for the key file";
        return ring;
    }
    // Said first, so that the key file's trouble reads as the reason it matters.
    const std::string secret_store =
        stored.reachable ? "the secret store did not take a new key, and " : "no secret store answered, and ";
    if (found.state == KeyFile::State::Busy) {
        ring.error = secret_store + "the key file " + key_file->string() + " " + found.problem;
        return ring;
    }
    if (found.state == KeyFile::State::Undecodable || found.state == KeyFile::State::Unusable) {
        // Another run may have replaced it meanwhile (the secret store above can take seconds).
        if (auto again = read_key_file(*key_file); again.state == KeyFile::State::Read) {
            ring.keys.push_back(again.key);
            return ring;
        }
        if (auto moved = move_key_file_aside(*key_file, found.problem); !moved) {
            ring.error = secret_store + moved.error();
            return ring;
        }
    }
    auto created = create_key_file(*key_file, fresh);
    if (!created) {
        ring.error = secret_store + created.error();
        return ring;
    }
    ring.keys.push_back(created.value());
    return ring;
}

// Looked up once per run, so that a slow or missing secret store costs its time limit once.
const KeyRing& key_ring() {
    static std::once_flag once;
    static KeyRing ring;
    std::call_once(once, [] { ring = load_key_ring(); });
    return ring;
}

// The keys of key files moved aside, by this run or an earlier one, that can be read now: the
// user may have mended what was wrong (a mode, an owner) since. Read afresh each time they are
// needed, which is only when a value opens with no key of the ring.
std::vector<Key> moved_aside_keys(const std::filesystem::path& key_file) {
    std::vector<Key> keys;
    const std::string prefix = key_file.filename().string() + ".unreadable-";
    std::error_code error;
    std::filesystem::directory_iterator entry(key_file.parent_path(), error), end;
    for (; !error && entry != end; entry.increment(error)) {
        if (!entry->path().filename().string().starts_with(prefix)) continue;
        auto found = read_key_file(entry->path());
        if (found.state == KeyFile::State::Read) keys.push_back(found.key);
    }
    return keys;
}

const unsigned char* associated_data() { return reinterpret_cast<const unsigned char*>(ASSOCIATED_DATA.data()); }

}  // namespace

Result<std::string> protect_secret(std::string_view plain) {
    const auto& ring = key_ring();
    if (ring.keys.empty()) return make_error(ring.error);
    constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    std::string out(1 + nonce_size + plain.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(out.data());
    bytes[0] = FORMAT_VERSION;
    randombytes_buf(bytes + 1, nonce_size);
    unsigned long long sealed_size = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        bytes + 1 + nonce_size, &sealed_size, reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
        associated_data(), ASSOCIATED_DATA.size(), nullptr, bytes + 1, ring.keys.front().data());
    out.resize(1 + nonce_size + sealed_size);
    return out;
}

Result<std::string> unprotect_secret(std::string_view protected_bytes) {
    constexpr std::size_t nonce_size = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    constexpr std::size_t overhead = 1 + nonce_size + crypto_aead_xchacha20poly1305_ietf_ABYTES;
    auto* bytes = reinterpret_cast<const unsigned char*>(protected_bytes.data());
    if (protected_bytes.size() < overhead || bytes[0] != FORMAT_VERSION)
        return make_error("not a protected secret of this application");
    const auto& ring = key_ring();
    const std::size_t sealed_size = protected_bytes.size() - 1 - nonce_size;
    std::string plain(sealed_size - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    auto opens_with = [&](const Key& key) {
        unsigned long long plain_size = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &plain_size,
                                                       nullptr, bytes + 1 + nonce_size, sealed_size, associated_data(),
                                                       ASSOCIATED_DATA.size(), bytes + 1, key.data()) != 0)
            return false;
        plain.resize(plain_size);
        return true;
    };
    for (const auto& key : ring.keys)
        if (opens_with(key)) return plain;
    if (ring.key_file) {
        for (const auto& key : moved_aside_keys(*ring.key_file))
            if (opens_with(key)) return plain;
    }
    if (ring.keys.empty()) return make_error(ring.error);
    return make_error("the secret was protected for another user account or has been damaged");
}

void set_key_file_reporter(KeyFileReporter reporter) { *g_reporter.lock() = std::move(reporter); }

}  // namespace orvanto::platform
