/* The floor of provctl -enum: the same names, one write(2) a line, which is what a flush after
 * every line costs at the least. Usage: reference COUNT */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char **argv) {
    long count = argc > 1 ? strtol(argv[1], NULL, 10) : 0;
    char line[64];
    for (long i = 0; i < count; ++i) {
        int length = snprintf(line, sizeof line, "Benchmark Key Storage Provider %06ld\n", i);
        if (write(STDOUT_FILENO, line, (size_t)length) != length) {
            return 1;
        }
    }
    return 0;
}
