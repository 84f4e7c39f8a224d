/* FastCGI responder that answers every request with the number of requests
 * this process answered before it. */
#include <fcgi_stdio.h>
#include <stdint.h>

/* Builds for tests may start near the limit to reach it in a few requests. */
#ifndef HITCOUNTER_FIRST_COUNT
#define HITCOUNTER_FIRST_COUNT 0
#endif

int main(void)
{
    int32_t count = HITCOUNTER_FIRST_COUNT;
    while (FCGI_Accept() >= 0) {
        FCGI_printf("Content-Type: text/plain \r\n\r\n");
        FCGI_printf("count:%d ", count);
        FCGI_printf("<br>");
        FCGI_printf("\n\n");
        /* Saturates: once the count reaches INT32_MAX it stays there, which
         * still reads as "at least that many" instead of wrapping negative. */
        if (count < INT32_MAX) {
            count++;
        }
    }
    return 0;
}
