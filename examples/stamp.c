/* stamp.c: stamps a red, half-transparent text on every page of a PDF file, then the same text
 * in black on page 1 only, through the C interface of liborvik.
 *
 *     cc -std=c11 stamp.c $(pkg-config --cflags --libs orvik) -o stamp
 *     ./stamp in.pdf out.pdf "APPROVED"
 */
#include <orvik.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s\n", ORVIK_VERSION_STRING);
        return 0;
    }
    if (argc != 4) {
        fprintf(stderr, "usage: %s IN.pdf OUT.pdf TEXT\n", argv[0]);
        return 2;
    }
    const char *in = argv[1], *out = argv[2], *text = argv[3];

    /* 72 points from the left, 100 from the bottom of each page, 36-point text, red, 50 %
     * opaque, turned 30 degrees counter-clockwise. */
    if (!orvik_text(in, out, text, 72.0f, 100.0f, 36, 255, 0, 0, 0.5f, 30.0f)) {
        fprintf(stderr, "stamp: %s\n", orvik_last_error());
        return 1;
    }

    /* The output may name the input: the file is read whole before it is replaced. */
    const int32_t first_page[] = {1};
    if (!orvik_text_pages(out, out, text, 72.0f, 40.0f, 12, 1.0f, first_page, 1)) {
        fprintf(stderr, "stamp: %s\n", orvik_last_error());
        return 1;
    }
    return 0;
}
