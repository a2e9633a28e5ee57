// The record store on its two databases: SQLite on temporary files, and a real PostgreSQL
// server that this program starts once, in a temporary folder on a free loopback port, and
// stops at the end. Each case runs on both, into a database of its own.

#include "database.h"
#include "store.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <map>
#include <memory>

#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// A port nobody listens on right now.
int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

// Debian's server binaries: /usr/lib/postgresql/<version>/bin, the newest there.
QString PostgresBinaries()
{
    QStringList versions = QDir("/usr/lib/postgresql").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    std::sort(versions.begin(), versions.end(),
              [](const QString& a, const QString& b) { return a.toInt() > b.toInt(); });
    for (const QString& version : versions) {
        const QString bin = "/usr/lib/postgresql/" + version + "/bin";
        if (QFile::exists(bin + "/initdb")) {
            return bin;
        }
    }
    QProcess config;
    config.start("pg_config", {"--bindir"});
    config.waitForFinished(5000);
    return QString::fromUtf8(config.readAllStandardOutput()).trimmed();
}

// A PostgreSQL server of this test program's own. The server refuses to run as root, so as
// root it runs as the postgres user (or nobody), which then owns its folder.
class PostgresServer
{
public:
    bool start(QString* error)
    {
        m_bin = PostgresBinaries();
        m_port = FreePort();
        if (!m_dir.isValid() || !QFile::exists(m_bin + "/pg_ctl") || m_port == 0) {
            *error = "no PostgreSQL server binaries or no temporary folder";
            return false;
        }
        if (::geteuid() == 0) {
            const passwd* user = ::getpwnam("postgres");
            user = user ? user : ::getpwnam("nobody");
            if (!user || ::chown(QFile::encodeName(m_dir.path()).constData(), user->pw_uid,
                                 user->pw_gid) != 0) {
                *error = "no user to run the server as";
                return false;
            }
            m_user = user->pw_name;
        }
        if (!run("initdb",
                 {"-D", data(), "-U", "quorvex", "-A", "trust", "-E", "UTF8", "--no-sync"},
                 error)) {
            return false;
        }
        return resume(error);
    }
    bool resume(QString* error)
    {
        const QString options = QString("-c listen_addresses=127.0.0.1 -p %1 -k %2 -c fsync=off")
                                    .arg(m_port)
                                    .arg(m_dir.path());
        return run("pg_ctl",
                   {"-D", data(), "-l", m_dir.path() + "/log", "-w", "-o", options, "start"},
                   error);
    }
    bool stop(QString* error)
    {
        return run("pg_ctl", {"-D", data(), "-m", "fast", "-w", "stop"}, error);
    }
    std::string url(const QString& database) const
    {
        return QString("postgresql://quorvex@127.0.0.1:%1/%2")
            .arg(m_port)
            .arg(database)
            .toStdString();
    }
    // A new, empty database for one case.
    std::string create(const QString& name)
    {
        std::string error;
        const auto admin = qvxstore::OpenPostgres(url("postgres"), &error);
        if (!admin || !admin->script("CREATE DATABASE " + name.toStdString())) {
            return {};
        }
        return url(name);
    }

private:
    QString data() const { return m_dir.path() + "/data"; }
    bool run(const QString& program, const QStringList& args, QString* error)
    {
        QProcess process;
        if (m_user.isEmpty()) {
            process.start(m_bin + "/" + program, args);
        } else {
            process.start("runuser", QStringList{"-u", m_user, "--", m_bin + "/" + program} + args);
        }
        if (!process.waitForFinished(30000) || process.exitCode() != 0) {
            *error = program + ": " + QString::fromUtf8(process.readAllStandardError());
            return false;
        }
        return true;
    }

    QTemporaryDir m_dir;
    QString m_bin;
    QString m_user;
    int m_port = 0;
};

std::chrono::system_clock::time_point At(int second)
{
    // Whole microseconds, as the store keeps them.
    return std::chrono::system_clock::time_point(std::chrono::seconds(1'796'000'000 + second));
}

// Six results that differ in every column a question narrows.
std::vector<StoredResult> Sample(std::int64_t job)
{
    std::vector<StoredResult> results;
    const auto add = [&](int second, const char* command, bool ok, const char* sn,
                         std::optional<int> row) {
        StoredResult result;
        result.id = 1000 + second;
        result.time = At(second);
        result.utcOffsetMinutes = 480;
        result.host = "bench-1";
        result.port = "/dev/ttyUSB0";
        result.command = command;
        result.ok = ok;
        result.error = ok ? "" : "no answer";
        result.address = second % 2 ? std::optional<int>(second) : std::nullopt;
        result.serialNumber = sn;
        if (row) {
            result.job = job;
            result.row = row;
        }
        result.properties = {
            {"baud", "9600", true}, {"sn", sn, std::nullopt}, {"parity", "even", false}};
        if (std::string(command) == "read-meter") {
            result.reading = {
                {"sn", sn}, {"active_kwh", "12.50"}, {"voltage_l1", "230.1"}, {"frequency", "50"}};
        }
        results.push_back(result);
    };
    add(1, "read-meter", true, "00000001", std::nullopt);
    add(2, "commission", true, "00000002", 1);
    add(3, "commission", false, "00000003", 2);
    add(4, "read-meter", true, "00000002", 1);
    add(5, "read", false, "", std::nullopt);
    add(6, "read-meter", true, "00000001", 3);
    return results;
}

bool Same(const StoredResult& a, const StoredResult& b)
{
    const auto properties = [](const StoredResult& r) {
        std::vector<std::tuple<std::string, std::string, std::optional<bool>>> list;
        for (const auto& p : r.properties) {
            list.emplace_back(p.name, p.value, p.verified);
        }
        return list;
    };
    return a.id == b.id && a.time == b.time && a.utcOffsetMinutes == b.utcOffsetMinutes &&
           a.host == b.host && a.port == b.port && a.command == b.command && a.ok == b.ok &&
           a.error == b.error && a.address == b.address && a.serialNumber == b.serialNumber &&
           a.job == b.job && a.row == b.row && properties(a) == properties(b) &&
           a.reading == b.reading;
}

QList<qint64> Ids(const std::vector<StoredResult>& results)
{
    QList<qint64> ids;
    for (const StoredResult& result : results) {
        ids.append(result.id);
    }
    return ids;
}

} // namespace

class TestStore : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    PostgresServer m_server;
    int m_databases = 0;
    std::map<QString, std::unique_ptr<Store>> m_filled;
    std::map<QString, std::int64_t> m_filledJobs;

    // A new empty store on the backend a row names; its URL in *url.
    std::unique_ptr<Store> fresh(const QString& backend, std::string* url = nullptr)
    {
        const QString name = QString("case%1").arg(++m_databases);
        const std::string location = backend == "postgresql"
                                         ? m_server.create(name)
                                         : (m_dir.path() + "/" + name + ".sqlite").toStdString();
        if (url) {
            *url = location;
        }
        std::string error;
        auto store = location.empty() ? nullptr : Store::Open(location, &error);
        if (store) {
            store->setWaits(5000ms, 0ms);
        }
        return store;
    }

    void backends() { QTest::addColumn<QString>("backend"); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Spools go beside the default store: into this test's folder.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path()));
        QString error;
        QVERIFY2(m_server.start(&error), qPrintable(error));
    }
    void cleanupTestCase()
    {
        m_filled.clear();
        QString error;
        QVERIFY2(m_server.stop(&error), qPrintable(error));
    }

    // Each column comes back as it went in, and each question finds exactly its results.
    void history_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("narrow");
        QTest::addColumn<QList<qint64>>("expected");
        for (const QString backend : {"sqlite", "postgresql"}) {
            const auto row = [&](const char* name, int narrow, QList<qint64> expected) {
                QTest::newRow(qPrintable(backend + " " + name)) << backend << narrow << expected;
            };
            row("everything", 0, {1001, 1002, 1003, 1004, 1005, 1006});
            row("by serial number", 1, {1002, 1004});
            row("by job", 2, {1002, 1003, 1004, 1006});
            row("since and until", 3, {1002, 1003, 1004});
            row("by command", 4, {1001, 1004, 1006});
            row("failed only", 5, {1003, 1005});
            row("serial number and job", 6, {1006});
            row("nothing matches", 7, {});
        }
    }
    void history()
    {
        QFETCH(QString, backend);
        QFETCH(int, narrow);
        QFETCH(QList<qint64>, expected);
        // One store per backend for all the questions.
        std::unique_ptr<Store>& store = m_filled[backend];
        if (!store) {
            store = fresh(backend);
            QVERIFY(store);
            m_filledJobs[backend] = store->beginJob("line.csv", "abc");
            const std::vector<StoredResult> sample = Sample(m_filledJobs[backend]);
            for (auto it = sample.rbegin(); it != sample.rend(); ++it) {
                store->record(
                    *it); // recorded out of order: answers come in time order all the same
            }
        }
        const std::int64_t job = m_filledJobs[backend];
        const std::vector<StoredResult> sample = Sample(job);
        HistoryQuery query;
        switch (narrow) {
        case 1:
            query.serialNumber = "00000002";
            break;
        case 2:
            query.job = job;
            break;
        case 3:
            query.since = At(2);
            query.until = At(4);
            break;
        case 4:
            query.command = "read-meter";
            break;
        case 5:
            query.failedOnly = true;
            break;
        case 6:
            query.serialNumber = "00000001";
            query.job = job;
            break;
        case 7:
            query.serialNumber = "99999999";
            break;
        }
        const std::vector<StoredResult> answer = store->history(query);
        QCOMPARE(Ids(answer), expected);
        for (const StoredResult& result : answer) {
            QVERIFY2(Same(result, sample[static_cast<std::size_t>(result.id - 1001)]),
                     qPrintable(QString::number(result.id)));
        }
        QCOMPARE(store->pending(), std::size_t{0});
        QVERIFY(store->lastError().empty());
    }

    // A job's counts, and the serial numbers whose every result in a job of that file passed.
    void jobs_data()
    {
        backends();
        QTest::newRow("sqlite") << "sqlite";
        QTest::newRow("postgresql") << "postgresql";
    }
    void jobs()
    {
        QFETCH(QString, backend);
        const auto store = fresh(backend);
        QVERIFY(store);
        const std::int64_t first = store->beginJob("line.csv", "hash-a");
        const std::int64_t other = store->beginJob("other.csv", "hash-b");
        QVERIFY(first > 0 && other > 0 && first != other);
        for (const StoredResult& result : Sample(first)) {
            store->record(result);
        }
        StoredResult elsewhere = Sample(other)[1];
        elsewhere.id = 2000;
        elsewhere.serialNumber = "00000077";
        store->record(elsewhere);
        store->endJob(first, 2, 1);
        const std::optional<StoredJob> job = store->job(first);
        QVERIFY(job);
        QCOMPARE(job->fileName, std::string("line.csv"));
        QCOMPARE(job->contentHash, std::string("hash-a"));
        QVERIFY(job->ended);
        QCOMPARE(job->passed, 2);
        QCOMPARE(job->failed, 1);
        QVERIFY(!store->job(other)->ended);
        QVERIFY(!store->job(12345));
        // Row 1 (both results ok) and row 3 passed; row 2 failed; 77 is another file's.
        QCOMPARE(store->passedSerialNumbers("hash-a"),
                 (std::vector<std::string>{"00000001", "00000002"}));
        QCOMPARE(store->passedSerialNumbers("hash-b"), std::vector<std::string>{"00000077"});
        QVERIFY(store->passedSerialNumbers("hash-c").empty());
    }

    // A result sent a second time (its first sending was taken, but the answer was lost) is
    // kept once, with its properties and reading once.
    void exactlyOnce_data() { jobs_data(); }
    void exactlyOnce()
    {
        QFETCH(QString, backend);
        const auto store = fresh(backend);
        QVERIFY(store);
        const StoredResult result = Sample(0)[0];
        store->record(result);
        StoredResult again = result;
        again.reading.emplace_back("extra", "1");
        store->record(again);
        const std::vector<StoredResult> answer = store->history({});
        QCOMPARE(answer.size(), std::size_t{1});
        QVERIFY(Same(answer[0], result));
    }

    // The schema is made once and found again; a schema newer than this program's is refused
    // before anything is written into it.
    void schema_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<int>("version"); // set before opening; -1: a new database
        QTest::addColumn<bool>("opens");
        for (const QString backend : {"sqlite", "postgresql"}) {
            QTest::newRow(qPrintable(backend + " new")) << backend << -1 << true;
            QTest::newRow(qPrintable(backend + " current")) << backend << 1 << true;
            QTest::newRow(qPrintable(backend + " newer")) << backend << 2 << false;
        }
    }
    void schema()
    {
        QFETCH(QString, backend);
        QFETCH(int, version);
        QFETCH(bool, opens);
        std::string url;
        {
            const auto store = fresh(backend, &url);
            QVERIFY(store);
            if (version >= 0) {
                store->record(Sample(0)[0]);
            }
        }
        std::string error;
        const auto raw = backend == "postgresql" ? qvxstore::OpenPostgres(url, &error) : [&] {
            bool busy = false;
            return qvxstore::OpenSqlite(url, 1000, &error, &busy);
        }();
        QVERIFY2(raw, error.c_str());
        if (version >= 0) {
            QVERIFY(raw->begin() && raw->setSchemaVersion(version) && raw->commit());
        }
        const auto store = Store::Open(url, &error);
        QCOMPARE(bool(store), opens);
        if (!opens) {
            QVERIFY2(error.find("newer") != std::string::npos, error.c_str());
            // Nothing was written: the result and the version are as they were.
            QCOMPARE(raw->schemaVersion(), std::optional<int>(version));
            std::vector<qvxstore::Row> rows;
            QVERIFY(raw->run("SELECT COUNT(*) FROM results", {}, &rows));
            QCOMPARE(rows.at(0).at(0), std::optional<std::string>("1"));
            QVERIFY(!QFile::exists(QString::fromStdString(Store::DefaultPath())));
            return;
        }
        QCOMPARE(raw->schemaVersion(), std::optional<int>(1));
        QCOMPARE(store->history({}).size(), std::size_t(version >= 0 ? 1 : 0));
    }

    // Two benches recording into one store at once: every result of both is there, none
    // waited in a spool.
    void twoWriters_data() { jobs_data(); }
    void twoWriters()
    {
        QFETCH(QString, backend);
        std::string url;
        QVERIFY(fresh(backend, &url));
        QProcess a;
        QProcess b;
        a.start(STORE_WRITER, {QString::fromStdString(url), "150", "11"});
        b.start(STORE_WRITER, {QString::fromStdString(url), "150", "22"});
        QVERIFY(a.waitForFinished(20000) && b.waitForFinished(20000));
        QCOMPARE(a.exitCode(), 0);
        QCOMPARE(b.exitCode(), 0);
        QVERIFY2(a.readAllStandardOutput().endsWith("pending 0\n"), "the first writer spooled");
        QVERIFY2(b.readAllStandardOutput().endsWith("pending 0\n"), "the second writer spooled");
        std::string error;
        const auto store = Store::Open(url, &error);
        for (const char* sn : {"11", "22"}) {
            HistoryQuery query;
            query.serialNumber = sn;
            const auto results = store->history(query);
            QCOMPARE(results.size(), std::size_t{150});
            for (const StoredResult& result : results) {
                QCOMPARE(result.properties.size(), std::size_t{3});
                QCOMPARE(result.reading.size(), std::size_t{5});
            }
        }
    }

    // A bench killed in the middle of its work: the store opens cleanly and holds, complete,
    // every result the bench was told was recorded.
    void killed()
    {
        std::string url;
        QVERIFY(fresh("sqlite", &url));
        QProcess writer;
        writer.start(STORE_WRITER, {QString::fromStdString(url), "0", "33"});
        QByteArray out;
        while (out.count('\n') < 40 && writer.waitForReadyRead(10000)) {
            out += writer.readAllStandardOutput();
        }
        ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
        writer.waitForFinished(5000);
        out += writer.readAllStandardOutput();
        QList<qint64> told;
        for (const QByteArray& line : out.split('\n')) {
            if (!line.isEmpty()) {
                told.append(line.toLongLong());
            }
        }
        QVERIFY(told.size() >= 40);
        std::string error;
        const auto store = Store::Open(url, &error);
        QVERIFY2(store, error.c_str());
        const auto results = store->history({});
        QVERIFY(results.size() >= static_cast<std::size_t>(told.size()));
        const QList<qint64> kept = Ids(results);
        for (const qint64 id : told) {
            QVERIFY2(kept.contains(id), qPrintable(QString::number(id)));
        }
        for (const StoredResult& result : results) {
            QCOMPARE(result.properties.size(), std::size_t{3});
            QCOMPARE(result.reading.size(), std::size_t{5});
        }
    }

    // The store cannot be written for a while: a PostgreSQL server stopped, an SQLite file
    // another process holds. Results wait in the spool and go on, in order and once each,
    // later in the same run (later) or in the next one (next run).
    void away_data()
    {
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("nextRun");
        QTest::newRow("sqlite held, later") << "sqlite" << false;
        QTest::newRow("sqlite held, next run") << "sqlite" << true;
        QTest::newRow("postgresql stopped, later") << "postgresql" << false;
        QTest::newRow("postgresql stopped, next run") << "postgresql" << true;
    }
    void away()
    {
        QFETCH(QString, backend);
        QFETCH(bool, nextRun);
        std::string url;
        auto store = fresh(backend, &url);
        QVERIFY(store);
        store->setWaits(100ms, 0ms);
        const std::vector<StoredResult> sample = Sample(0);
        store->record(sample[0]);
        store->record(sample[1]);

        std::unique_ptr<qvxstore::Database> holder;
        QString error;
        if (backend == "postgresql") {
            QVERIFY2(m_server.stop(&error), qPrintable(error));
        } else {
            std::string why;
            bool busy = false;
            holder = qvxstore::OpenSqlite(url, 100, &why, &busy);
            QVERIFY(holder && holder->begin());
        }
        store->record(sample[2]);
        store->record(sample[3]);
        QCOMPARE(store->pending(), std::size_t{2});
        QVERIFY2(store->warning().find("2 results wait") != std::string::npos,
                 store->warning().c_str());
        // What waits is found even now.
        HistoryQuery bySn;
        bySn.serialNumber = "00000003";
        QCOMPARE(Ids(store->history(bySn)), QList<qint64>{1003});
        // A held SQLite file still answers questions (WAL lets readers in); a stopped server does
        // not.
        QCOMPARE(store->lastError().empty(), backend == "sqlite");

        if (backend == "postgresql") {
            QVERIFY2(m_server.resume(&error), qPrintable(error));
        } else {
            holder->rollback();
            holder.reset();
        }
        if (nextRun) {
            store.reset();
            std::string why;
            store = Store::Open(url, &why);
            QVERIFY2(store, why.c_str());
            QCOMPARE(store->pending(), std::size_t{0});
        } else {
            store->record(sample[4]);
            QCOMPARE(store->pending(), std::size_t{0});
            store->record(sample[5]);
        }
        QVERIFY(store->warning().empty());
        const std::vector<StoredResult> answer = store->history({});
        const QList<qint64> expected = nextRun ? QList<qint64>{1001, 1002, 1003, 1004}
                                               : QList<qint64>{1001, 1002, 1003, 1004, 1005, 1006};
        QCOMPARE(Ids(answer), expected);
        for (const StoredResult& result : answer) {
            QVERIFY(Same(result, sample[static_cast<std::size_t>(result.id - 1001)]));
        }
        QVERIFY(store->lastError().empty());
    }

    // Names of stores: what opens and what is refused at once, before any meter work.
    void urls_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("opens");
        QTest::newRow("plain path") << "PATH/a.sqlite" << true;
        QTest::newRow("sqlite: path") << "sqlite:PATH/b.sqlite" << true;
        QTest::newRow("server away") << "postgresql://u:secret@127.0.0.1:1/db" << true;
        QTest::newRow("no database") << "postgresql://127.0.0.1:5432/" << false;
        QTest::newRow("no host") << "postgresql:///db" << false;
        QTest::newRow("bad port") << "postgresql://host:99999/db" << false;
        QTest::newRow("empty port") << "postgresql://host:/db" << false;
        QTest::newRow("other scheme") << "mysql://host/db" << false;
        QTest::newRow("missing folder") << "PATH/no/such/folder/c.sqlite" << false;
        QTest::newRow("not a database") << "PATH/notdb" << false;
    }
    void urls()
    {
        QFETCH(QString, url);
        QFETCH(bool, opens);
        QFile junk(m_dir.path() + "/notdb");
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(4096, 'x'));
        junk.close();
        std::string error;
        const auto store = Store::Open(url.replace("PATH", m_dir.path()).toStdString(), &error);
        QCOMPARE(bool(store), opens);
        QCOMPARE(error.empty(), opens);
        QVERIFY2(error.find("secret") == std::string::npos, error.c_str());
        if (store) {
            QVERIFY(store->warning().find("secret") == std::string::npos);
        }
    }
};

QTEST_GUILESS_MAIN(TestStore)
#include "test_store.moc"
