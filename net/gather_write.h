#pragma once
// Writes a gather list to a connection's socket, without waiting, in slices of at most IOV_MAX
// entries.
#include <sys/uio.h>

#include <cstddef>
#include <vector>

// The most entries one writev takes (IOV_MAX on Linux).
constexpr size_t kMaxGatherEntries = 1024;

// Writes as much of the gather list as the socket takes now, without waiting: 0 with `sent` set
// (less than the whole when the socket buffer filled), or the errno of a failed write.
int write_gathered_now(int fd, const std::vector<iovec>& iovs, size_t& sent);
