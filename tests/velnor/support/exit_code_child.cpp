// Child program of the shell tests: "N" exits with the code N; "sleep N"
// sleeps N milliseconds first and exits with 0; "console" exits with 1 when
// it has a console window, else 0.
#include <windows.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc > 2 && std::strcmp(argv[1], "sleep") == 0)
    {
        ::Sleep((DWORD)std::atoi(argv[2]));
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "console") == 0)
        return ::GetConsoleWindow() != nullptr ? 1 : 0;
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
