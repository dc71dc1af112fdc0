// A stand-in launcher for the agent's tests. It writes what it was given into
// launcher-<pid>.txt in its working folder (one "cwd", "uid", "arg" or "env" line each), then
// ends at once with the code in the file exit-code there, if there is one, or runs until it
// is killed.
#include <unistd.h>

#include <fstream>
#include <string>

extern char** environ;

int main(int argc, char** argv) {
    char cwd[4096] = {};
    if (!::getcwd(cwd, sizeof cwd)) return 90;
    const std::string dir(cwd);
    {
        const std::string path = dir + "/launcher-" + std::to_string(::getpid()) + ".txt";
        const std::string partial = path + ".partial";
        std::ofstream out(partial);
        out << "cwd " << dir << "\n";
        out << "uid " << ::getuid() << "\n";
        for (int i = 1; i < argc; ++i) out << "arg " << argv[i] << "\n";
        for (char** e = environ; *e; ++e) out << "env " << *e << "\n";
        out.close();
        if (!out || ::rename(partial.c_str(), path.c_str()) != 0) return 91;
    }
    std::ifstream code(dir + "/exit-code");
    int n = 0;
    if (code >> n) return n;
    for (;;) ::pause();
}
