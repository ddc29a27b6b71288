// Helpers shared by the socket files of the platform (not exported).
#pragma once

// Make `fd` non-blocking and close-on-exec. 0 or -errno.
int qox_fd_set_nonblock_cloexec(int fd);
// Turn Nagle's algorithm off when `fd` is a TCP socket (a request and its
// reply would otherwise wait for delayed acknowledgements). Other
// descriptors are left alone. 0 or -errno.
int qox_fd_set_nodelay(int fd);
