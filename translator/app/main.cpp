// The shader translator program: "--serve" or a job file and an output folder.
#include <string>
#include <vector>

#include "app/DwakXlate.h"

int main(int argc, char **argv)
{
    return DwakXlate::Main(std::vector<std::string>(argv + 1, argv + argc));
}
