// The shader translator program: "--serve" or a job file and an output folder.
#include <cstdio>

int main(int argc, char **argv)
{
    (void)argc;
    std::fprintf(stderr, "usage: %s --serve | JOBS.json OUTPUT-FOLDER\n", argv[0]);
    return 2;
}
