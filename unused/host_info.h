#pragma once
// Facts about the host that sizing decisions need.

// The number of online processors (at least 1).
int cpu_count();
