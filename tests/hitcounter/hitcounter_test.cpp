/*
 * Runs the hit counter program as a separate process and compares its complete output with the
 * expected text. Responder opens a listening socket and starts the program on it; request() then
 * sends one request through the cgi-fcgi tool, using run() for the shell command. The count lives
 * in the program's process, so each test starts its own Responder and the order of requests
 * decides the expected numbers. The last test uses no socket and runs the program as plain CGI.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Compared byte for byte, so the space after text/plain and the two closing newlines count.
std::string response(int32_t count)
{
    return "Content-Type: text/plain \r\n\r\ncount:" + std::to_string(count) + " <br>\n\n";
}

// Runs a shell command; its standard output, and its wait status in *status
// (-1 when it could not be started).
std::string run(const std::string &command, int *status)
{
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        *status = -1;
        // Returned as output, so that a failed comparison shows it.
        return "popen failed";
    }
    std::string out;
    char chunk[512];
    size_t got = 0;
    // Reads to the end before pclose(), so the command is not stopped by a full or closed pipe.
    while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
        out.append(chunk, got);
    }
    *status = pclose(pipe);
    return out;
}

// The program as a web server runs it: a FastCGI listening socket on fd 0.
class Responder {
public:
    explicit Responder(const char *program)
    {
        int sock = socket(AF_INET, SOCK_STREAM, 0);
        if (sock < 0) {
            return;
        }
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free one, which getsockname() then reads back.
        addr.sin_port = 0;
        socklen_t len = sizeof(addr);
        // Listening starts before the fork, so a request sent right after construction waits in
        // the queue until the program accepts it.
        if (bind(sock, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(sock, 16) != 0 ||
            getsockname(sock, (sockaddr *)&addr, &len) != 0) {
            close(sock);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            dup2(sock, 0);
            // If the socket already is fd 0, dup2() changes nothing and closing it would take the
            // program's socket away.
            if (sock != 0) {
                close(sock);
            }
            execl(program, program, (char *)nullptr);
            // Leaves the forked copy without running the test program's exit handlers or flushing
            // its buffers.
            _exit(127);
        }
        close(sock);
        // After any failure the port stays 0, which the tests check before they send a request.
        if (pid_ > 0) {
            port_ = ntohs(addr.sin_port);
        }
    }

    ~Responder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }

    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// One request through the real FastCGI client; the environment and stdin are
// the request's parameters and body. Bounded by timeout(1).
std::string request(int port, const std::vector<std::string> &params = {"REQUEST_METHOD=GET"},
                    const std::string &body = "")
{
    std::string assignments;
    for (const std::string &param : params) {
        // The quotes keep the shell from acting on the & in a=1&b=2. Neither parameters nor body
        // may hold a single quote.
        assignments += "'" + param + "' ";
    }
    // env -i clears the caller's variables. CONTENT_LENGTH is the body's size, 14 for "some body
    // text".
    std::string command = "printf '%s' '" + body + "' | env -i " + assignments + "CONTENT_LENGTH=" +
                          std::to_string(body.size()) + " timeout 20 cgi-fcgi -bind -connect 127.0.0.1:" +
                          std::to_string(port);
    int status = 0;
    std::string out = run(command, &status);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Makes the comparison fail even if the text was right. The number is the raw wait status:
        // exit code 1 shows as 256.
        out += "[client exit " + std::to_string(status) + "]";
    }
    return out;
}

TEST(Hitcounter, FirstResponseCountsZeroThenOne)
{
    Responder responder(HITCOUNTER_BIN);
    ASSERT_GT(responder.port(), 0);
    EXPECT_EQ(request(responder.port()), response(0));
    EXPECT_EQ(request(responder.port()), response(1));
}

TEST(Hitcounter, EveryRequestGetsTheSameResponseShape)
{
    struct Request {
        std::vector<std::string> params;
        const char *body;
    };
    const Request requests[] = {
        {{"REQUEST_METHOD=GET", "QUERY_STRING=a=1&b=2"}, ""},
        {{"REQUEST_METHOD=POST", "CONTENT_TYPE=text/plain"}, "some body text"},
        {{"REQUEST_METHOD=HEAD", "SCRIPT_NAME=/count"}, ""},
        {{"REQUEST_METHOD=PUT"}, "x"},
        {{}, ""},
    };
    Responder responder(HITCOUNTER_BIN);
    ASSERT_GT(responder.port(), 0);
    // One process serves the whole list, so the expected count rises with each request, whatever
    // its method.
    int32_t count = 0;
    for (const Request &r : requests) {
        EXPECT_EQ(request(responder.port(), r.params, r.body), response(count)) << "request " << count;
        count++;
    }
}

TEST(Hitcounter, CountStaysAtTheLimitInsteadOfWrapping)
{
    Responder responder(HITCOUNTER_NEAR_LIMIT_BIN);
    ASSERT_GT(responder.port(), 0);
    // This build answers its first request with one below the int32_t maximum. The second reaches
    // 2147483647, and the third must repeat it.
    EXPECT_EQ(request(responder.port()), response(2147483646));
    EXPECT_EQ(request(responder.port()), response(2147483647));
    EXPECT_EQ(request(responder.port()), response(2147483647));
}

TEST(Hitcounter, ProcessesCountIndependently)
{
    Responder first(HITCOUNTER_BIN);
    Responder second(HITCOUNTER_BIN);
    ASSERT_GT(first.port(), 0);
    ASSERT_GT(second.port(), 0);
    EXPECT_EQ(request(first.port()), response(0));
    EXPECT_EQ(request(second.port()), response(0));
    // The second process's request in between must not show here: the answer is 1, not 2.
    EXPECT_EQ(request(first.port()), response(1));
}

TEST(Hitcounter, RunAsPlainCgiAnswersOnceAndExitsZero)
{
    // With /dev/null as fd 0 there is no listening socket, so the program must answer from its
    // environment and end.
    std::string command = std::string("env -i REQUEST_METHOD=GET timeout 20 ") + HITCOUNTER_BIN + " < /dev/null";
    int status = 0;
    std::string out = run(command, &status);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(out, response(0));
}

} // namespace
