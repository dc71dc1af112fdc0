/*
 * Reads one line from a descriptor, and asks for a hidden answer on the controlling terminal.
 * prompt_hidden opens /dev/tty itself, so redirected standard input does not matter, and reads the
 * answer through read_line. Once echo is off, a local object puts the saved settings back on every
 * return.
 */
#include "hv/console.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "hv/fd.hpp"
#include "hv/text.hpp"

namespace hv {

Result<std::string> read_line(int fd) {
    std::string line;
    for (;;) {
        char c;
        // One byte at a time, because a larger read could swallow input after the newline that a
        // later reader of this descriptor needs.
        ssize_t n = ::read(fd, &c, 1);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Taken before wipe runs, which might change errno.
            auto e = os_error(errno);
            wipe(line);
            return fail(std::move(e));
        }
        // End of input is not an error: the text so far is returned without a newline, or empty.
        if (n == 0) return line;
        line.push_back(c);
        if (c == '\n') return line;
    }
}

Result<std::string> prompt_hidden(const char* prompt) {
    Fd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) return fail(os_error(errno));
    const int fd = tty.get();

    termios old{};
    if (::tcgetattr(fd, &old) != 0) return fail(os_error(errno));
    // Echo goes off before the prompt shows, so an answer typed at once is not shown either.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // The newline is still echoed, so later output starts on a fresh line.
    quiet.c_lflag |= ECHONL;
    if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return fail(os_error(errno));
    struct Restore {
        int fd;
        const termios& old;
        ~Restore() { ::tcsetattr(fd, TCSANOW, &old); }
    } restore{fd, old};

    std::size_t len = std::strlen(prompt);
    if (::write(fd, prompt, len) != static_cast<ssize_t>(len)) return fail(os_error(errno));
    auto line = read_line(fd);
    if (!line) return line;
    if (!line->empty() && line->back() == '\n') line->pop_back();
    if (!is_utf8(*line)) {
        wipe(*line);
        return fail(not_utf8_text);
    }
    return line;
}

}  // namespace hv
