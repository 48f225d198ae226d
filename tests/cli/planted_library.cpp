// planted_library.cpp: a shared library that tells when it is loaded. The
// tool's tests copy it into the tool's working folder under the names of the
// libraries the tool links and loads; were the working folder on its search
// path, the constructor would leave its mark there.
#include <fcntl.h>
#include <unistd.h>

__attribute__((constructor)) static void markLoaded() {
    const int fd = open("planted-library-loaded", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}
