// Keeps TCP ports for a test program that cannot bind without listening
// (node): each line "N" on stdin takes N ports and answers them on one line;
// they stay taken until stdin ends, that is until the test program is gone.
// See free_port in test_program.h for why a held port is safe to listen on.
#include <stdio.h>
#include <stdlib.h>

#include "test_program.h"

int main()
{
    char line[32];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        const int count = atoi(line);
        for (int i = 0; i < count && i < 64; ++i) printf(i == 0 ? "%d" : " %d", test_support::free_port());
        printf("\n");
        fflush(stdout);
    }
    return 0;
}
