// Preloaded into a process to stand in for a file system without hard links, as FAT and exFAT
// are: link() and linkat() fail with EPERM, which is what such a file system answers. With
// ORVANTO_NO_RENAME_FLAGS set, renameat2() with any flag fails with EINVAL too, as on the
// file systems that know no RENAME_NOREPLACE.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>

extern "C" int link(const char*, const char*) {
    errno = EPERM;
    return -1;
}

extern "C" int linkat(int, const char*, int, const char*, int) {
    errno = EPERM;
    return -1;
}

extern "C" int renameat2(int from_folder, const char* from, int to_folder, const char* to, unsigned int flags) {
    if (flags != 0 && std::getenv("ORVANTO_NO_RENAME_FLAGS") != nullptr) {
        errno = EINVAL;
        return -1;
    }
    using Real = int (*)(int, const char*, int, const char*, unsigned int);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "renameat2"));
    return real(from_folder, from, to_folder, to, flags);
}
