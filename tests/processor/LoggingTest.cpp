/*
 * Checks the logging set-up end to end by writing records through plog and reading the resulting
 * files back as raw bytes. Every test starts from a deleted log folder and a fresh initLogging, so
 * what it finds on disk comes from its own records. The tests share one process-wide logger, which
 * is why the one that lowers the severity limit sets it to warning again. The profiler test alone
 * reads its records from a capture in memory instead of a file.
 */
#include "Logging.h"
#include "LogCapture.h"

#include <gtest/gtest.h>
#include <plog/Appenders/IAppender.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace
{
std::string readFile (const fs::path& path)
{
    // Binary mode keeps the bytes as written, including the byte-order mark. A file that can't be
    // opened gives an empty string, not an error.
    std::ifstream in (path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A named function gives the record a predictable function field, which the layout test compares
// with "writeWarning".
void writeWarning (const std::string& text) { PLOG_WARNING << text; }

class LoggingTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fs::remove_all (logDirectory());
        initLogging();
    }

    fs::path logFile (int generation = 0) const
    {
        // Generation 0 is the file being written, plugin.log; generation 2 gives plugin.2.log, and
        // higher numbers are older.
        return fs::path (logDirectory()) / (generation == 0 ? std::string ("plugin.log") : "plugin." + std::to_string (generation) + ".log");
    }
};
} // namespace

TEST_F (LoggingTest, FolderFollowsTheUserConfigFolder)
{
    const char* xdg = std::getenv ("XDG_CONFIG_HOME");
    // Must stop the test here, since building a std::string from a null pointer below is
    // undefined.
    ASSERT_NE (xdg, nullptr) << "the test runs with its own XDG_CONFIG_HOME";
    EXPECT_EQ (logDirectory(), std::string (xdg) + "/Tessaron GMBH/Orvana.Plugin/");
    EXPECT_EQ (logFilePath(), logDirectory() + "plugin.log");
}

TEST_F (LoggingTest, InfoAndDebugAreDroppedAndNoFileIsCreatedUntilAWarning)
{
    PLOG_INFO << "progress";
    PLOG_DEBUG << "detail";
    EXPECT_TRUE (fs::exists (logDirectory())) << "the folder is made by initLogging";
    EXPECT_FALSE (fs::exists (logFile())) << "the file is opened lazily";

    PLOG_ERROR << "[TEST] first failure";
    ASSERT_TRUE (fs::exists (logFile()));
    const auto text = readFile (logFile());
    EXPECT_EQ (text.find ("progress"), std::string::npos);
    EXPECT_EQ (text.find ("detail"), std::string::npos);
    EXPECT_NE (text.find ("[TEST] first failure"), std::string::npos);
}

TEST_F (LoggingTest, LineLayoutCarriesTimeSeverityThreadFunctionAndLine)
{
    writeWarning ("[INFERENCE_onnx] Unknown EP: FancyExecutionProvider");
    PLOG_ERROR << "value " << 42;

    const auto text = readFile (logFile());
    ASSERT_GE (text.size(), 3u);
    EXPECT_EQ (text.substr (0, 3), "\xEF\xBB\xBF") << "a new file starts with a byte-order mark";

    // Skips the three mark bytes, which would otherwise keep the first line from matching the
    // date.
    std::istringstream lines (text.substr (3));
    std::string warnLine, errorLine;
    std::getline (lines, warnLine);
    std::getline (lines, errorLine);

    // Groups: 1 severity padded to five characters, 2 function, 3 line number, 4 message.
    const std::regex layout (R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (WARN |ERROR) \[\d+\] \[([^@\]]+)@(\d+)\] (.*)$)");
    std::smatch m;
    ASSERT_TRUE (std::regex_match (warnLine, m, layout)) << warnLine;
    EXPECT_EQ (m[1].str(), "WARN ");
    EXPECT_TRUE (m[2].str().ends_with ("writeWarning")) << m[2].str();
    EXPECT_EQ (m[4].str(), "[INFERENCE_onnx] Unknown EP: FancyExecutionProvider");

    ASSERT_TRUE (std::regex_match (errorLine, m, layout)) << errorLine;
    EXPECT_EQ (m[1].str(), "ERROR");
    EXPECT_NE (m[2].str().find ("LineLayoutCarriesTimeSeverityThreadFunctionAndLine"), std::string::npos) << m[2].str();
    EXPECT_EQ (m[4].str(), "value 42");
}

TEST_F (LoggingTest, ReinitialisingAppendsToTheSameFileWithoutASecondByteOrderMark)
{
    PLOG_WARNING << "before";
    initLogging();
    PLOG_WARNING << "after";

    const auto text = readFile (logFile());
    // rfind gives the last occurrence, so position 0 rules out a second mark further on.
    EXPECT_EQ (text.rfind ("\xEF\xBB\xBF"), 0u) << "exactly one byte-order mark, at the start";
    const auto before = text.find ("before");
    const auto after = text.find ("after");
    ASSERT_NE (before, std::string::npos);
    ASSERT_NE (after, std::string::npos);
    EXPECT_LT (before, after);
}

TEST_F (LoggingTest, RollingPastFourMebibytesKeepsFiveFiles)
{
    const std::string filler (1000, 'x');
    constexpr size_t maxFileSize = 4194304;
    // Enough for seven generations, so the oldest ones must have been deleted.
    const auto records = 7 * maxFileSize / filler.size();
    // 7 * 4194304 / 1000 gives 29360 records; the index and line header added to each push the
    // total past seven full files.
    for (size_t i = 0; i < records; ++i)
        PLOG_WARNING << i << ' ' << filler;

    for (int generation = 0; generation < 5; ++generation)
    {
        ASSERT_TRUE (fs::exists (logFile (generation))) << "generation " << generation;
        // The record that crosses the limit is written whole, so a file may exceed it by about one
        // record, a little over 1000 bytes.
        EXPECT_LE (fs::file_size (logFile (generation)), maxFileSize + 2000) << "generation " << generation;
    }
    EXPECT_FALSE (fs::exists (logFile (5)));
    EXPECT_GE (fs::file_size (logFile (1)), maxFileSize) << "a file is rolled only once it has passed the limit";

    const auto newest = readFile (logFile());
    EXPECT_NE (newest.find (std::to_string (records - 1) + " x"), std::string::npos);
    EXPECT_EQ (newest.substr (0, 3), "\xEF\xBB\xBF");
}

TEST_F (LoggingTest, ProfilerReportsWholeMicroseconds)
{
    auto& capture = LogCapture::start (plog::info);

    {
        Profiler quick ("quick section");
    }
    {
        Profiler slow ("slow section");
        std::this_thread::sleep_for (std::chrono::milliseconds (3));
    }

    // Comes before the assertions, because a failing ASSERT leaves the test at once.
    plog::get()->setMaxSeverity (plog::warning);
    const auto messages = capture.messages (plog::info);
    ASSERT_EQ (messages.size(), 2u);
    // How long the empty scope took depends on the machine's load: only the form is fixed.
    const std::regex quickText (R"(\[Profiler\] quick section took: \d+ \xC2\xB5s)");
    EXPECT_TRUE (std::regex_match (messages[0], quickText)) << messages[0];

    const std::regex slowText (R"(\[Profiler\] slow section took: (\d+) \xC2\xB5s)");
    std::smatch m;
    ASSERT_TRUE (std::regex_match (messages[1], m, slowText)) << messages[1];
    // sleep_for waits at least 3 ms, so 3000 is a firm lower bound; a loaded machine may take
    // longer.
    EXPECT_GE (std::stol (m[1].str()), 3000);
}

TEST_F (LoggingTest, ReinitialisingWhileOtherThreadsLogLosesNoLineIntegrity)
{
    std::atomic<bool> stop { false };
    std::atomic<int> written { 0 };
    std::vector<std::thread> writers;
    // t is captured by value because the loop variable changes; stop and written outlive the
    // threads, which are joined below.
    for (int t = 0; t < 3; ++t)
        writers.emplace_back ([&stop, &written, t] {
            for (int i = 0; ! stop; ++i)
            {
                PLOG_WARNING << "writer " << t << " record " << i;
                ++written;
            }
        });

    // Runs at least 200 times and goes on until 3000 records are written, so the two really
    // overlap.
    for (int i = 0; i < 200 || written < 3000; ++i)
        initLogging();
    stop = true;
    // Joining first means no record is half written when the file is read, and a failing ASSERT
    // can't destroy a running thread.
    for (auto& w : writers)
        w.join();

    const auto text = readFile (logFile());
    ASSERT_GT (text.size(), 3u);
    std::istringstream lines (text.substr (3));
    // The twelve characters are a time such as 12:34:56.789. Two records mixed in one line, or one
    // cut short, fail the match.
    const std::regex layout (R"(^\d{4}-\d{2}-\d{2} [0-9:.]{12} WARN  \[\d+\] \[[^\]]+\] writer \d record \d+$)");
    int count = 0;
    for (std::string line; std::getline (lines, line); ++count)
        ASSERT_TRUE (std::regex_match (line, layout)) << "line " << count << ": " << line;
    EXPECT_GT (count, 0);
}
