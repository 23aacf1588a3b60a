// The worker pool alone, and the HTTP layer's use of it through a real
// HttpServer on loopback: deferred answers, the 503 when there is no room
// and when another address takes the room, and stopping with work queued
// and running.
#include "server/http/worker_pool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/http/http_server.h"
#include "tests/eventually.h"

namespace mv::server {
namespace {

using namespace std::chrono_literals;

// Generous: only a broken pool or server ever waits this long.
constexpr auto kPatience = 10s;

// Holds jobs until opened; says when the first one is inside.
class Gate {
public:
    void pass() {
        std::call_once(enteredOnce_, [this] { entered_.set_value(); });
        opened_.wait();
    }
    bool waitForEntry() { return enteredFuture_.wait_for(kPatience) == std::future_status::ready; }
    void open() {
        std::call_once(openOnce_, [this] { open_.set_value(); });
    }

private:
    std::once_flag enteredOnce_;
    std::promise<void> entered_;
    std::future<void> enteredFuture_ = entered_.get_future();
    std::once_flag openOnce_;
    std::promise<void> open_;
    std::shared_future<void> opened_ = open_.get_future().share();
};

using mv::test::eventually;

TEST(WorkerPool, RunsEveryJobItAccepts) {
    constexpr int kJobs = 40;
    // Room for every job even in one party's share.
    WorkerPool pool(3, 4 * kJobs);
    std::atomic<int> ran{0};
    std::promise<void> allDone;
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(pool.submit([&] {
            if (++ran == kJobs) {
                allDone.set_value();
            }
        }));
    }
    ASSERT_EQ(allDone.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(ran.load(), kJobs);
}

TEST(WorkerPool, AFullQueueRefusesAtOnceAndTakesWorkAgainWhenItDrains) {
    WorkerPool pool(1, 2);
    Gate gate;
    std::atomic<int> ran{0};
    ASSERT_TRUE(pool.submit([&] {
        gate.pass();
        ++ran;
    }));
    ASSERT_TRUE(gate.waitForEntry());  // the worker is busy, the queue empty
    EXPECT_TRUE(pool.submit([&] { ++ran; }));
    EXPECT_TRUE(pool.submit([&] { ++ran; }));
    bool refusedRan = false;
    EXPECT_FALSE(pool.submit([&] { refusedRan = true; }));
    gate.open();
    // The queue has room again once the two queued jobs ran.
    EXPECT_TRUE(eventually([&] { return ran.load() == 3; }));
    std::promise<void> drained;
    ASSERT_TRUE(pool.submit([&] { drained.set_value(); }));
    ASSERT_EQ(drained.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(refusedRan);
}

// A flood of one kind whose jobs all block (log-ins waiting for a hash
// slot) must leave a worker for another kind's job, which then runs while
// the flood still blocks; and the flood's queued job does not take it.
TEST(WorkerPool, AKindWhoseJobsAllBlockLeavesAWorkerForAnotherKind) {
    for (const int workers : {2, 3, 5}) {
        // What the jobs use outlives the pool, which joins its workers.
        Gate gate;
        std::atomic<int> entered{0};
        std::promise<void> reported;
        WorkerPool pool(workers, 64);
        // Opened before the pool joins, even when a check below gives up.
        const std::unique_ptr<Gate, void (*)(Gate*)> opener(&gate, [](Gate* g) { g->open(); });
        const int running = WorkerPool::runningLimit(workers);
        ASSERT_EQ(running, workers - 1);
        // One more than may run, so one waits in the queue.
        for (int i = 0; i <= running; ++i) {
            ASSERT_TRUE(pool.submit(WorkKind::LogIn, "net" + std::to_string(i),
                                    QueuedJob{[&] {
                                                  ++entered;
                                                  gate.pass();
                                              },
                                              {}}));
        }
        ASSERT_TRUE(eventually([&] { return entered.load() == running; })) << workers;
        ASSERT_TRUE(
            pool.submit(WorkKind::Report, "honest", QueuedJob{[&] { reported.set_value(); }, {}}));
        EXPECT_EQ(reported.get_future().wait_for(kPatience), std::future_status::ready) << workers;
        EXPECT_EQ(entered.load(), running) << workers;
        gate.open();
        // The queued log-in runs once the others leave room.
        EXPECT_TRUE(eventually([&] { return entered.load() == running + 1; })) << workers;
    }
}

TEST(WorkerPool, ASingleWorkerTakesAnyKind) {
    std::promise<void> loggedIn;
    std::promise<void> reported;
    WorkerPool pool(1, 8);
    EXPECT_EQ(WorkerPool::runningLimit(1), 1);
    ASSERT_TRUE(pool.submit(WorkKind::LogIn, "a", QueuedJob{[&] { loggedIn.set_value(); }, {}}));
    ASSERT_TRUE(pool.submit(WorkKind::Report, "b", QueuedJob{[&] { reported.set_value(); }, {}}));
    EXPECT_EQ(loggedIn.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(reported.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(WorkerPool, StopLetsRunningWorkFinishDropsQueuedWorkAndRefusesMore) {
    WorkerPool pool(1, 4);
    Gate gate;
    std::atomic<bool> runningFinished{false};
    ASSERT_TRUE(pool.submit([&] {
        gate.pass();
        runningFinished = true;
    }));
    ASSERT_TRUE(gate.waitForEntry());
    // A queued job's captures must be released without the job running.
    auto held = std::make_shared<int>(0);
    std::atomic<bool> queuedRan{false};
    ASSERT_TRUE(pool.submit([&queuedRan, held] { queuedRan = true; }));
    EXPECT_EQ(held.use_count(), 2);

    std::thread stopper([&] { pool.stop(); });
    // stop() drops the queue at once and waits only for the running job.
    EXPECT_TRUE(eventually([&] { return held.use_count() == 1; }));
    EXPECT_FALSE(runningFinished.load());
    gate.open();
    stopper.join();
    EXPECT_TRUE(runningFinished.load());
    EXPECT_FALSE(queuedRan.load());
    EXPECT_FALSE(pool.submit([] {}));
    pool.stop();  // a second stop is harmless
}

TEST(WorkerPool, ANetworkTakingAnothersRoomRefusesThatJobUnrun) {
    // One worker, held; room for eight reports, all of them one network's.
    WorkerPool pool(1, 8);
    Gate gate;
    ASSERT_TRUE(pool.submit([&] { gate.pass(); }));
    ASSERT_TRUE(gate.waitForEntry());
    std::atomic<int> ran{0};
    std::vector<int> refused;  // written by submit(), on this thread
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(
            pool.submit(WorkKind::Report, "flood",
                        QueuedJob{[&] { ++ran; }, [&refused, i] { refused.push_back(i); }}));
    }
    EXPECT_FALSE(pool.submit(WorkKind::Report, "flood", QueuedJob{[&] { ++ran; }, {}}));
    std::promise<void> honestRan;
    EXPECT_TRUE(pool.submit(WorkKind::Report, "honest",
                            QueuedJob{[&] { honestRan.set_value(); }, [] { FAIL(); }}));
    EXPECT_EQ(refused, std::vector<int>{7});
    // Another kind has room of its own.
    std::promise<void> pageRan;
    EXPECT_TRUE(pool.submit([&] { pageRan.set_value(); }));
    gate.open();
    ASSERT_EQ(honestRan.get_future().wait_for(kPatience), std::future_status::ready);
    ASSERT_EQ(pageRan.get_future().wait_for(kPatience), std::future_status::ready);
    EXPECT_TRUE(eventually([&] { return ran.load() == 7; }));
}

TEST(WorkerPool, WorkersRunBelowTheSubmittersPriority) {
    const auto niceOfThisThread = [] {
        return getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    };
    const int mine = niceOfThisThread();
    WorkerPool pool(1, 1);
    std::promise<int> seen;
    ASSERT_TRUE(pool.submit([&] { seen.set_value(niceOfThisThread()); }));
    auto future = seen.get_future();
    ASSERT_EQ(future.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(future.get(), std::min(mine + 10, 19));
}

// --- Through the HTTP layer -------------------------------------------------

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

struct Reply {
    int status = 0;
    std::string retryAfter;
    std::string body;
};

// One loopback connection that sends GET requests and reads their answers.
class TestClient {
public:
    explicit TestClient(uint16_t port, const char* from = "127.0.0.1") {
        auto& socket = stream_.socket();
        socket.open(tcp::v4());
        socket.bind(tcp::endpoint(boost::asio::ip::make_address(from), 0));
        socket.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }
    void send(const std::string& path) {
        http::request<http::empty_body> request{http::verb::get, path, 11};
        request.set(http::field::host, "127.0.0.1");
        stream_.expires_after(kPatience);
        http::write(stream_, request);
    }
    Reply read() {
        http::response<http::string_body> response;
        stream_.expires_after(kPatience);
        http::read(stream_, buffer_, response);
        return Reply{static_cast<int>(response.result_int()),
                     std::string(response[http::field::retry_after]), response.body()};
    }
    Reply get(const std::string& path) {
        send(path);
        return read();
    }
    // True when the server ended the connection instead of answering.
    bool closedByServer() {
        http::response<http::string_body> response;
        beast::error_code ec;
        stream_.expires_after(kPatience);
        http::read(stream_, buffer_, response, ec);
        return ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
               ec == boost::asio::error::connection_reset;
    }
    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    boost::asio::io_context io_;
    beast::tcp_stream stream_{io_};
    beast::flat_buffer buffer_;
};

class DeferredHttp : public ::testing::Test {
protected:
    // One worker and room for one job waiting: the third slow request at
    // once is one too many.
    void SetUp() override {
        HttpLimits limits;
        limits.workers = 1;
        limits.workQueue = 1;
        server = std::make_unique<HttpServer>(limits, [this](const std::string& line) {
            const std::lock_guard lock(linesMutex);
            lines.push_back(line);
        });
        port = server
                   ->listen(ListenAddress{"127.0.0.1", 0},
                            [this](const Request& req) -> Response {
                                ++handled;
                                if (req.path == "/now") {
                                    return Response{200, "text/plain", {}, "inline", {}};
                                }
                                return defer([this, path = req.path] {
                                    if (path == "/slow") {
                                        gate.pass();
                                    }
                                    ++finished;
                                    return Response{200, "text/plain", {}, "done " + path, {}};
                                });
                            })
                   .port;
        server->start(1);
    }
    void TearDown() override {
        gate.open();
        server->stop();
    }
    // `count` requests were handed to the handler and, a moment later,
    // their work to the pool (the handler's return is all that is between).
    bool handledAndQueued(int count) {
        const bool seen = eventually([&] { return handled.load() >= count; });
        std::this_thread::sleep_for(100ms);
        return seen;
    }
    std::vector<std::string> consoleLines() {
        const std::lock_guard lock(linesMutex);
        return lines;
    }

    Gate gate;
    std::atomic<int> handled{0};
    std::atomic<int> finished{0};
    std::mutex linesMutex;
    std::vector<std::string> lines;
    std::unique_ptr<HttpServer> server;
    uint16_t port = 0;
};

TEST_F(DeferredHttp, AFullQueueIsBusyAtOnceWhileInlineAnswersAndQueuedWorkGoOn) {
    TestClient running(port);
    running.send("/slow");
    ASSERT_TRUE(gate.waitForEntry());
    TestClient queued(port);
    queued.send("/queued");
    ASSERT_TRUE(handledAndQueued(2));

    // The worker is held and the queue full: refused at once, twice, and
    // said on the console once.
    for (int i = 0; i < 2; ++i) {
        TestClient refused(port);
        const Reply reply = refused.get("/another");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.retryAfter, "1");
        EXPECT_NE(reply.body.find("Busy"), std::string::npos);
    }
    const auto said = consoleLines();
    ASSERT_EQ(said.size(), 1U);
    EXPECT_NE(said[0].find("refused 1 request"), std::string::npos) << said[0];

    // The I/O thread is free meanwhile.
    TestClient other(port);
    EXPECT_EQ(other.get("/now").body, "inline");

    gate.open();
    EXPECT_EQ(running.read().body, "done /slow");
    EXPECT_EQ(queued.read().body, "done /queued");
    // The connection takes its next request once its answer is out.
    EXPECT_EQ(queued.get("/again").body, "done /again");
}

TEST_F(DeferredHttp, AnotherAddressTakesTheRoomOfTheOneHoldingTheQueueWhichIsToldBusy) {
    TestClient running(port);
    running.send("/slow");
    ASSERT_TRUE(gate.waitForEntry());
    TestClient queued(port);
    queued.send("/queued");
    ASSERT_TRUE(handledAndQueued(2));
    // 127.0.0.1 holds the one place; 127.0.0.2 holds none and gets it.
    TestClient other(port, "127.0.0.2");
    other.send("/other");
    const Reply displaced = queued.read();
    EXPECT_EQ(displaced.status, 503);
    EXPECT_EQ(displaced.retryAfter, "1");
    gate.open();
    EXPECT_EQ(running.read().body, "done /slow");
    EXPECT_EQ(other.read().body, "done /other");
    // The one told busy may ask again on the same connection.
    EXPECT_EQ(queued.get("/again").body, "done /again");
    EXPECT_EQ(finished.load(), 3);
}

TEST_F(DeferredHttp, AnAnswerForAClosedConnectionIsDroppedAndTheServerGoesOn) {
    {
        TestClient leaving(port);
        leaving.send("/slow");
        ASSERT_TRUE(gate.waitForEntry());
        leaving.close();
    }
    gate.open();
    TestClient next(port);
    EXPECT_EQ(next.get("/after").body, "done /after");
    EXPECT_EQ(finished.load(), 2);
}

TEST_F(DeferredHttp, StopJoinsWithWorkRunningAndQueued) {
    TestClient running(port);
    running.send("/slow");
    ASSERT_TRUE(gate.waitForEntry());
    TestClient queued(port);
    queued.send("/queued");
    ASSERT_TRUE(handledAndQueued(2));
    std::thread stopper([this] { server->stop(); });
    // The queued job is dropped, and with it its connection, while the
    // running one still holds the worker.
    EXPECT_TRUE(queued.closedByServer());
    gate.open();
    stopper.join();
    // The running job finished; the queued one never ran.
    EXPECT_EQ(finished.load(), 1);
}

}  // namespace
}  // namespace mv::server
