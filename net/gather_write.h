#pragma once
// Writes a gather list to a connection's socket in slices of at most IOV_MAX entries, each slice
// whole before the next.
#include <st.h>
#include <sys/uio.h>

#include <cstddef>
#include <vector>

// The most entries one writev takes (IOV_MAX on Linux).
constexpr size_t kMaxGatherEntries = 1024;

// 0 when every byte went out; otherwise the errno of the failed write (ETIME when a slice could not
// go on within `timeout`).
int write_gathered(st_netfd_t fd, const std::vector<iovec>& iovs, st_utime_t timeout);
