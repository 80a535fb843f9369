// Writes the C++ source of a test build's built-in image:
//   qvboot_image_tool <24|25|26> <output.cpp>
#include <qvboot/TestImages.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <24|25|26> <output.cpp>\n", argv[0]);
        return 2;
    }
    try {
        // The source is complete before the output is opened, so an exception here leaves an
        // existing file untouched. atoi turns text without a number into 0.
        std::string source = qvboot::defaultImageSource(qvboot::builtInTestImage(std::atoi(argv[1])));
        std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
        out << source;
        // Closing flushes the buffer, so the check below also catches a write that fails only
        // then.
        out.close();
        if (!out) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
