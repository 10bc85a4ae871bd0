// A program with two shared libraries, one on the real bus and one on the
// simulated: each must reach its own bus.
#include <cstdio>

extern "C" int real_child_id();
extern "C" int simulated_child_id();

int main() { std::printf("real %d simulated %d\n", real_child_id(), simulated_child_id()); }
