// The child process of the module check (ModuleValidator): the module on standard input, the
// verdict on standard output, within the memory limit that its one argument gives.
#include "app/ModuleValidator.h"

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    return ModuleValidator::ChildMain(argv[1]);
}
