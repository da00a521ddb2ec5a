// A child for the Windows tests. The first argument picks what it does:
//   echo           copies standard input to standard output until it ends
//   exit N         exits with N
//   crash          writes through a null pointer
//   sleep          sleeps for a minute
//   partial        prints "par", then "tial" and a line end a second later
//   wait-input     waits for the end of standard input, then exits with 7
//   args ...       prints each further argument on a line of its own
//   env NAME       prints the value of the environment variable NAME
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int Crash()
{
    volatile int* nowhere = nullptr;
    *nowhere = 1;
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: windows_test_child MODE [ARGS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "echo") {
        char line[4096];
        while (std::fgets(line, sizeof line, stdin) != nullptr) {
            std::fputs(line, stdout);
            std::fflush(stdout);
        }
        return 0;
    }
    if (mode == "exit" && argc > 2) {
        return std::atoi(argv[2]);
    }
    if (mode == "crash") {
        return Crash();
    }
    if (mode == "sleep") {
        ::Sleep(60000);
        return 0;
    }
    if (mode == "partial") {
        std::fputs("par", stdout);
        std::fflush(stdout);
        ::Sleep(1000);
        std::fputs("tial\n", stdout);
        std::fflush(stdout);
        ::Sleep(30000);
        return 0;
    }
    if (mode == "wait-input") {
        while (std::fgetc(stdin) != EOF) {
        }
        return 7;
    }
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) {
            std::printf("%s\n", argv[i]);
        }
        return 0;
    }
    if (mode == "env" && argc > 2) {
        const char* value = std::getenv(argv[2]);
        std::printf("%s\n", value != nullptr ? value : "(unset)");
        return 0;
    }
    std::fprintf(stderr, "windows_test_child: unknown mode %s\n", mode.c_str());
    return 2;
}
