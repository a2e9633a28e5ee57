// quorvexctl --mqtt against a real mosquitto: what a subscriber of the plant receives, with
// the broker away for a while, the program killed, TLS refused; and the pieces below it
// (the URL, the topic levels, the spool) on their own.

#include "brokerurl.h"
#include "simulator.h"
#include "spool.h"
#include "testbroker.h"
#include "topics.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <mosquitto.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

using metersim::MeterKind;
using metersim::MeterSimulator;

Q_DECLARE_METATYPE(MeterKind)

namespace {

struct Received
{
    QString topic;
    QByteArray payload;
    bool retain = false;
};

// A consumer of the plant: libmosquitto, QoS 1, its own thread; with a client id, a
// persistent session that gets what was published while it was away.
class Subscriber
{
public:
    Subscriber(int port, const std::string& filter, const std::string& clientId = {})
        : m_filter(filter)
    {
        m_client =
            mosquitto_new(clientId.empty() ? nullptr : clientId.c_str(), clientId.empty(), this);
        mosquitto_connect_callback_set(m_client, [](mosquitto* client, void* self, int) {
            mosquitto_subscribe(client, nullptr, static_cast<Subscriber*>(self)->m_filter.c_str(),
                                1);
        });
        mosquitto_subscribe_callback_set(m_client,
                                         [](mosquitto*, void* self, int, int, const int*) {
                                             static_cast<Subscriber*>(self)->m_subscribed = true;
                                         });
        mosquitto_message_callback_set(
            m_client, [](mosquitto*, void* self, const mosquitto_message* message) {
                auto& s = *static_cast<Subscriber*>(self);
                const std::lock_guard lock(s.m_mutex);
                s.m_received.push_back(
                    {message->topic,
                     QByteArray(static_cast<const char*>(message->payload), message->payloadlen),
                     message->retain});
            });
        mosquitto_reconnect_delay_set(m_client, 1, 1, false);
        mosquitto_connect(m_client, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_client);
        waitFor([this](const QList<Received>&) { return m_subscribed.load(); }, 2000);
    }
    ~Subscriber()
    {
        mosquitto_disconnect(m_client);
        mosquitto_loop_stop(m_client, false);
        mosquitto_destroy(m_client);
    }
    bool waitFor(const std::function<bool(const QList<Received>&)>& done, int ms)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done(received())) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }
    QList<Received> received()
    {
        const std::lock_guard lock(m_mutex);
        return m_received;
    }

private:
    mosquitto* m_client;
    std::string m_filter;
    std::atomic<bool> m_subscribed{false};
    std::mutex m_mutex;
    QList<Received> m_received;
};

std::function<bool(const QList<Received>&)> AtLeast(int count)
{
    return [count](const QList<Received>& messages) { return messages.size() >= count; };
}

QJsonObject Json(const QByteArray& text)
{
    return QJsonDocument::fromJson(text).object();
}

// The result as standard output has it: the message without what it adds.
QJsonObject WithoutRun(QJsonObject object)
{
    for (const char* key : {"station", "run", "seq"}) {
        object.remove(key);
    }
    return object;
}

std::unique_ptr<MeterSimulator> StartMeter(MeterKind kind, std::uint8_t serialByte = 0x12)
{
    auto meter = MeterSimulator::OnPseudoTerminal(kind);
    if (meter) {
        metersim::MeterState state = meter->state();
        state.serialNumber = {serialByte, serialByte, serialByte, serialByte};
        meter->setState(state);
        meter->start();
    }
    return meter;
}

struct CtlRun
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

} // namespace

class TestMqtt : public QObject
{
    Q_OBJECT

private:
    QStringList ctlArgs(const MeterSimulator& meter, const QString& url, const QString& spool) const
    {
        return {"--port",       QString::fromStdString(meter.devicePath()),
                "--type",       meter.kind() == MeterKind::ThreePhase ? "three" : "single",
                "--decimals",   "2",
                "--format",     "json",
                "--mqtt",       url,
                "--mqtt-spool", m_dir.filePath(spool)};
    }
    void startCtl(QProcess& process, const QStringList& args) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_DATA_HOME", m_dir.path()); // never the spool of the machine's user
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(QUORVEXCTL), args);
    }
    CtlRun runCtl(const QStringList& args) const
    {
        QProcess process;
        startCtl(process, args);
        CtlRun run;
        if (process.waitForFinished(15000) && process.exitStatus() == QProcess::NormalExit) {
            run.exitCode = process.exitCode();
        }
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError();
        return run;
    }
    QString url(const QString& prefix, bool tls = false, const QString& host = "127.0.0.1") const
    {
        return QString("%1://%2:%3/%4")
            .arg(tls ? "mqtts" : "mqtt", host)
            .arg(tls ? m_broker->tlsPort() : m_broker->port())
            .arg(prefix);
    }

    QTemporaryDir m_dir;
    std::unique_ptr<TestBroker> m_broker;

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(MakeTestCertificates(m_dir.path().toStdString()));
        m_broker = std::make_unique<TestBroker>(m_dir.path().toStdString(), true);
        QVERIFY2(m_broker->start(), m_broker->error().c_str());
        mosquitto_lib_init();
    }
    void cleanupTestCase()
    {
        m_broker.reset();
        mosquitto_lib_cleanup();
    }

    // Default ports, user and %-escaped password, IPv6, a prefix of several levels.
    void brokerUrl_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected"); // tls user password host port prefix

        QTest::newRow("plain") << "mqtt://broker/plant"
                               << "0|||broker|1883|plant";
        QTest::newRow("tls") << "mqtts://broker/plant"
                             << "1|||broker|8883|plant";
        QTest::newRow("user, escaped password, port, levels")
            << "mqtt://op:p%40ss%3A1@10.0.0.5:1884/site/line1/"
            << "0|op|p@ss:1|10.0.0.5|1884|site/line1";
        QTest::newRow("ipv6, scheme in capitals") << "MQTTS://[fd00::1]:9000/x"
                                                  << "1|||fd00::1|9000|x";
    }
    void brokerUrl()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        std::string error;
        const auto broker = mqtt::ParseBrokerUrl(url.toStdString(), &error);
        QVERIFY2(broker, error.c_str());
        const QString got =
            QString("%1|%2|%3|%4|%5|%6")
                .arg(broker->tls)
                .arg(QString::fromStdString(broker->user), QString::fromStdString(broker->password),
                     QString::fromStdString(broker->host))
                .arg(broker->port)
                .arg(QString::fromStdString(broker->prefix));
        QCOMPARE(got, expected);
    }

    // Refused with exit status 2 and a reason, before the spool exists: nothing was sent.
    void badOptions_data()
    {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QString>("reason");

        QTest::newRow("other scheme") << QStringList{"--mqtt", "http://h/p"} << "not mqtt://";
        QTest::newRow("no prefix") << QStringList{"--mqtt", "mqtt://h"} << "no topic prefix";
        QTest::newRow("empty prefix")
            << QStringList{"--mqtt", "mqtt://h:1883/"} << "no topic prefix";
        QTest::newRow("port 0") << QStringList{"--mqtt", "mqtt://h:0/p"} << "port '0' is not";
        QTest::newRow("port not a number")
            << QStringList{"--mqtt", "mqtt://h:18a/p"} << "port '18a' is not";
        QTest::newRow("no host") << QStringList{"--mqtt", "mqtt://:1883/p"} << "no host name";
        QTest::newRow("wildcard in prefix") << QStringList{"--mqtt", "mqtt://h/a/#"} << "wildcard";
        QTest::newRow("empty level")
            << QStringList{"--mqtt", "mqtt://h/a//b"} << "empty topic level";
        QTest::newRow("bad escape") << QStringList{"--mqtt", "mqtt://u:%zz@h/p"} << "bad %-escape";
        QTest::newRow("ca without tls")
            << QStringList{"--mqtt", "mqtt://h/p", "--mqtt-ca", "x.pem"} << "mqtts://";
        QTest::newRow("discovery alone")
            << QStringList{"--ha-discovery"} << "--ha-discovery needs --mqtt URL";
    }
    void badOptions()
    {
        QFETCH(QStringList, options);
        QFETCH(QString, reason);
        const QString spool = m_dir.filePath("bad.sqlite");
        const CtlRun run = runCtl(
            options + QStringList{"--mqtt-spool", spool, "--port", "/dev/null", "read-meter"});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(reason.toUtf8()), run.err.constData());
        QVERIFY(run.out.isEmpty());
        QVERIFY(!QFile::exists(spool));
    }

    void topicLevel_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("level");

        QTest::newRow("serial number") << "12345678"
                                       << "12345678";
        QTest::newRow("device path") << "/dev/ttyUSB0"
                                     << "dev_ttyUSB0";
        QTest::newRow("wildcards") << "a+b#c"
                                   << "a_b_c";
        QTest::newRow("broker's own topics") << "$SYS"
                                             << "_SYS";
        QTest::newRow("control character") << "a\tb"
                                           << "a_b";
        QTest::newRow("empty") << ""
                               << "_";
    }
    void topicLevel()
    {
        QFETCH(QString, name);
        QFETCH(QString, level);
        QCOMPARE(QString::fromStdString(mqtt::TopicLevel(name.toStdString())), level);
    }

    // A full spool keeps the newest, in order, across a reopen; one run at a time.
    void spoolBound_data()
    {
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("pushed");
        QTest::addColumn<QStringList>("kept");

        QTest::newRow("under the bound") << 3 << 2 << QStringList{"t1", "t2"};
        QTest::newRow("over the bound") << 3 << 5 << QStringList{"t3", "t4", "t5"};
        QTest::newRow("bound of one") << 1 << 3 << QStringList{"t3"};
    }
    void spoolBound()
    {
        QFETCH(int, limit);
        QFETCH(int, pushed);
        QFETCH(QStringList, kept);
        const std::string path =
            m_dir.filePath(QString("bound-%1-%2.sqlite").arg(limit).arg(pushed)).toStdString();
        std::string error;
        {
            auto spool = mqtt::Spool::Open(path, static_cast<std::size_t>(limit), &error);
            QVERIFY2(spool, error.c_str());
            for (int i = 1; i <= pushed; ++i) {
                QVERIFY(spool->push("t" + std::to_string(i), "payload", false));
            }
            QCOMPARE(spool->dropped(), static_cast<std::uint64_t>(pushed - kept.size()));
            QVERIFY(!mqtt::Spool::Open(path, 10, &error));
            QVERIFY2(QString::fromStdString(error).contains("in use"), error.c_str());
        }
        auto reopened = mqtt::Spool::Open(path, static_cast<std::size_t>(limit), &error);
        QVERIFY2(reopened, error.c_str());
        QStringList topics;
        for (const mqtt::SpooledMessage& message : reopened->after(0, 100)) {
            topics << QString::fromStdString(message.topic);
        }
        QCOMPARE(topics, kept);
        QCOMPARE(reopened->size(), static_cast<std::size_t>(kept.size()));
    }

    // The latest reading retained on PREFIX/<meter>/state, the serial number as <meter>
    // when the reading has one; with --ha-discovery, a sensor per quantity.
    void retainedState_data()
    {
        QTest::addColumn<MeterKind>("kind");
        QTest::addColumn<bool>("discovery");
        QTest::addColumn<QString>("meter"); // empty: from the port
        QTest::addColumn<int>("sensors");

        QTest::newRow("single phase") << MeterKind::SinglePhase << false << "11111111" << 0;
        QTest::newRow("three phase: no serial number") << MeterKind::ThreePhase << false << "" << 0;
        QTest::newRow("single phase, discovery")
            << MeterKind::SinglePhase << true << "22222222" << 10;
    }
    void retainedState()
    {
        QFETCH(MeterKind, kind);
        QFETCH(bool, discovery);
        QFETCH(QString, meter);
        QFETCH(int, sensors);
        const auto sim =
            StartMeter(kind, static_cast<std::uint8_t>(meter.left(2).toInt(nullptr, 16)));
        QVERIFY(sim);
        if (meter.isEmpty()) {
            meter = QString::fromStdString(mqtt::TopicLevel(sim->devicePath()));
        }
        QStringList args = ctlArgs(*sim, url("state"), "state.sqlite");
        if (discovery) {
            args << "--ha-discovery";
        }
        const CtlRun run = runCtl(args << "read-meter");
        QVERIFY2(run.exitCode == 0, run.err.constData());

        Subscriber state(m_broker->port(), "state/" + meter.toStdString() + "/state");
        QVERIFY(state.waitFor(AtLeast(1), 2000));
        const Received message = state.received().front();
        QVERIFY(message.retain);
        QCOMPARE(WithoutRun(Json(message.payload)), Json(run.out.trimmed()));
        QCOMPARE(Json(message.payload)["seq"].toInt(), 1);

        Subscriber config(m_broker->port(),
                          "homeassistant/sensor/quorvex_" + meter.toStdString() + "/+/config");
        config.waitFor(AtLeast(std::max(sensors, 1)), sensors > 0 ? 2000 : 100);
        QCOMPARE(config.received().size(), sensors);
        for (const Received& sensor : config.received()) {
            const QJsonObject object = Json(sensor.payload);
            QCOMPARE(object["state_topic"].toString(), "state/" + meter + "/state");
            if (sensor.topic.endsWith("/voltage_l1/config")) {
                QCOMPARE(object["unit_of_measurement"].toString(), "V");
                QCOMPARE(object["device_class"].toString(), "voltage");
            }
        }
    }

    // The plant sees a station go: by the last will when killed, by its goodbye when it ends.
    void presence_data()
    {
        QTest::addColumn<bool>("killed");
        QTest::newRow("killed") << true;
        QTest::newRow("ends") << false;
    }
    void presence()
    {
        QFETCH(bool, killed);
        const auto sim = StartMeter(MeterKind::SinglePhase);
        QVERIFY(sim);
        const std::string id = killed ? "station-killed" : "station-ends";
        Subscriber status(m_broker->port(), "presence/status/" + id);
        QProcess process;
        startCtl(process, ctlArgs(*sim, url("presence"), QString::fromStdString(id) + ".sqlite")
                              << "--mqtt-client-id" << QString::fromStdString(id) << "watch"
                              << "--interval"
                              << "0.1"
                              << "--count" << (killed ? "1000" : "3"));
        QVERIFY(status.waitFor(AtLeast(1), 3000));
        QCOMPARE(status.received().front().payload, "online");
        if (killed) {
            process.kill();
        }
        QVERIFY(process.waitForFinished(5000));
        QVERIFY(status.waitFor(AtLeast(2), 3000));
        QCOMPARE(status.received().at(1).payload, "offline");
        Subscriber later(m_broker->port(), "presence/status/" + id);
        QVERIFY(later.waitFor(AtLeast(1), 1000));
        QCOMPARE(later.received().front().payload, "offline");
        QVERIFY(later.received().front().retain);
    }

    // Only the broker's CA and a certificate for the host of the URL are accepted.
    void tls_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("ca");
        QTest::addColumn<QString>("reason"); // empty: delivered

        QTest::newRow("the broker's CA") << "localhost"
                                         << "ca.pem"
                                         << "";
        QTest::newRow("another CA") << "localhost"
                                    << "wrong-ca.pem"
                                    << "certificate verify failed";
        QTest::newRow("the system's CAs") << "localhost"
                                          << ""
                                          << "certificate verify failed";
        QTest::newRow("another host name") << "127.0.0.1"
                                           << "ca.pem"
                                           << "host name verification failed";
    }
    void tls()
    {
        QFETCH(QString, host);
        QFETCH(QString, ca);
        QFETCH(QString, reason);
        const auto sim = StartMeter(MeterKind::SinglePhase);
        QVERIFY(sim);
        const QString prefix =
            "tls/" + QString(QTest::currentDataTag()).replace(' ', '_').remove('\'');
        Subscriber consumer(m_broker->port(), prefix.toStdString() + "/#");
        QStringList args =
            ctlArgs(*sim, url(prefix, true, host), prefix.section('/', 1) + ".sqlite");
        if (!ca.isEmpty()) {
            args << "--mqtt-ca" << m_dir.filePath(ca);
        }
        const CtlRun run = runCtl(args << "--mqtt-drain-timeout"
                                       << "0.3"
                                       << "read-meter");
        QCOMPARE(run.exitCode, 0); // the meter's work is done whatever the broker
        if (reason.isEmpty()) {
            QVERIFY2(consumer.waitFor(AtLeast(2), 2000), run.err.constData());
        } else {
            QVERIFY2(run.err.contains(reason.toUtf8()), run.err.constData());
            QVERIFY2(run.err.contains("2 messages stay in"), run.err.constData());
            QCOMPARE(consumer.received().size(), 0);
        }
    }

    // What a run could not deliver, the next run sends first, in order.
    void acrossRuns()
    {
        const auto sim = StartMeter(MeterKind::SinglePhase);
        QVERIFY(sim);
        Subscriber consumer(m_broker->port(), "across/+/+");
        const QString deadUrl = QString("mqtt://127.0.0.1:%1/across").arg(FreePort());
        const CtlRun first =
            runCtl(ctlArgs(*sim, deadUrl, "across.sqlite") << "--mqtt-drain-timeout"
                                                           << "0"
                                                           << "read-meter");
        QVERIFY2(first.err.contains("2 messages stay in"), first.err.constData());
        const CtlRun second = runCtl(ctlArgs(*sim, url("across"), "across.sqlite") << "read-meter");
        QVERIFY2(second.err.contains("2 messages of an earlier run wait"), second.err.constData());
        const auto results = [](const QList<Received>& messages) {
            QList<QJsonObject> objects;
            for (const Received& message : messages) {
                if (!message.topic.contains("/status/")) {
                    objects << WithoutRun(Json(message.payload));
                }
            }
            return objects;
        };
        consumer.waitFor(
            [&](const QList<Received>& messages) { return results(messages).size() >= 4; }, 3000);
        const QList<QJsonObject> objects = results(consumer.received());
        QCOMPARE(objects, (QList<QJsonObject>{Json(first.out), Json(first.out), Json(second.out),
                                              Json(second.out)}));
        std::string error;
        const auto spool =
            mqtt::Spool::Open(m_dir.filePath("across.sqlite").toStdString(), 10, &error);
        QVERIFY2(spool, error.c_str());
        QCOMPARE(spool->size(), 0u);
    }

    // The broker away for two seconds in the middle of a watch: every reading on standard
    // output at its time, and every one at a consumer with a persistent session afterwards.
    // Last, as it stops and starts the broker that all cases share.
    void brokerAway()
    {
        const auto sim = StartMeter(MeterKind::SinglePhase);
        QVERIFY(sim);
        auto consumer =
            std::make_unique<Subscriber>(m_broker->port(), "away/+/watch", "away-consumer");
        QProcess process;
        startCtl(process, ctlArgs(*sim, url("away"), "away.sqlite") << "watch"
                                                                    << "--interval"
                                                                    << "0.1"
                                                                    << "--count"
                                                                    << "20");
        QVERIFY(consumer->waitFor(AtLeast(3), 3000));
        m_broker->stop();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        QVERIFY2(m_broker->start(), m_broker->error().c_str());
        QVERIFY(process.waitForFinished(15000));
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(process.readAllStandardOutput().count('\n'), 20);
        QVERIFY(process.readAllStandardError().contains("unreachable"));

        QList<int> sequence;
        consumer->waitFor(AtLeast(20), 3000);
        for (const Received& message : consumer->received()) {
            const int seq = Json(message.payload)["seq"].toInt();
            if (sequence.isEmpty() || seq > sequence.last()) {
                sequence << seq; // QoS 1 may bring one twice, never out of order
            } else {
                QVERIFY2(sequence.contains(seq), qPrintable(QString::number(seq)));
            }
        }
        QList<int> all;
        for (int i = 1; i <= 20; ++i) {
            all << i;
        }
        QCOMPARE(sequence, all);
    }
};

QTEST_GUILESS_MAIN(TestMqtt)
#include "test_mqtt.moc"
