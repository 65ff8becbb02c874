#include "helperd/Logger.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

class LogFile : public ::testing::Test {
protected:
    void SetUp() override { Logger::setLogFilePath(path()); }
    void TearDown() override { Logger::setLogFilePath(QStringLiteral("/dev/null")); }

    QString path() const { return dir.filePath(QStringLiteral("velquist-helper.log")); }

    QStringList lines() const
    {
        QFile file(path());
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    }

    QTemporaryDir dir;
};

} // namespace

TEST_F(LogFile, LinesAreStampedInUtcWholeSecondsAndAppended)
{
    QFile existing(path());
    ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
    existing.write("earlier line\n");
    existing.close();

    Logger::log(QStringLiteral("Client connected"));
    Logger::log(QStringLiteral("Zugriff verweigert für ü"));

    const QStringList written = lines();
    ASSERT_EQ(written.size(), 4) << written.join('|').toStdString();
    EXPECT_EQ(written[0], "earlier line");
    const QRegularExpression stamped(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\\] (.*)$"));
    EXPECT_EQ(stamped.match(written[1]).captured(1), "Client connected");
    EXPECT_EQ(stamped.match(written[2]).captured(1), QStringLiteral("Zugriff verweigert für ü"));
    EXPECT_EQ(written[3], "");
}

TEST_F(LogFile, LinesFromManyThreadsStayWhole)
{
    constexpr int threads = 8;
    constexpr int linesEach = 50;
    const QString message = QStringLiteral("Handling XPC request: ") + QString(300, QLatin1Char('x'));
    std::vector<std::thread> writers;
    for (int i = 0; i < threads; ++i)
        writers.emplace_back([&] {
            for (int n = 0; n < linesEach; ++n)
                Logger::log(message);
        });
    for (std::thread &writer : writers)
        writer.join();

    QStringList written = lines();
    written.removeLast();
    EXPECT_EQ(written.size(), threads * linesEach);
    EXPECT_EQ(written.filter(QRegularExpression(QStringLiteral("^\\[[^]]+\\] ") + message + '$')).size(), threads * linesEach);
}
