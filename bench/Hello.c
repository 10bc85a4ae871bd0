/* The least a process costs: the yardstick of the start-up benchmark. */
#include <stdio.h>

int main(void) {
    puts("hello");
    return 0;
}
