// The texts written from the device facts while the programs are built: each list of settings in
// the shell completions and in kivoip(1) names every setting of its kind in the facts, and
// nothing else. The exporter's manual page and --help name every declared metric family, and no
// metric but those and the settings' gauges.
#include "device/device_facts.h"
#include "exporter/metric_families.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <functional>

namespace {

using device::ValueKind;
using Keys = QStringList;

Keys KeysOf(std::function<bool(const device::SettingFacts&)> wanted)
{
    Keys keys;
    for (const device::SettingFacts& facts : device::Settings())
        if (wanted(facts))
            keys << QString::fromLatin1(facts.key);
    return keys;
}

Keys AllKeys()
{
    return KeysOf([](const auto&) { return true; });
}

Keys KeysOf(ValueKind kind)
{
    return KeysOf([kind](const auto& facts) { return facts.kind == kind; });
}

QString Generated(const QString& path)
{
    QFile file(QStringLiteral(OSTREL_BUILD_DIR "/") + path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The first capture of `pattern` in `text`, cut into words at spaces, '|' and line ends, each
// without `strip`.
Keys Words(const QString& text, const QString& pattern, const QString& strip = {})
{
    const QRegularExpression expression(pattern, QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = expression.match(text);
    if (!match.hasMatch())
        return {};
    Keys words = match.captured(1).split(QRegularExpression("[\\s|]+"), Qt::SkipEmptyParts);
    for (QString& word : words)
        if (!strip.isEmpty() && word.endsWith(strip))
            word.chop(strip.size());
    return words;
}

// Every capture of `pattern` in `text`.
Keys EachMatch(const QString& text, const QString& pattern)
{
    Keys found;
    auto matches =
        QRegularExpression(pattern, QRegularExpression::MultilineOption).globalMatch(text);
    while (matches.hasNext())
        found << matches.next().captured(1);
    return found;
}

// The keys kivoip(1) names in bold in its entry for set, up to the next entry, options aside.
Keys ManPageKeys(const QString& page)
{
    const qsizetype start = page.indexOf("\n.TP\n.B set\n");
    const qsizetype end = page.indexOf("\n.TP", start + 1);
    if (start < 0 || end < 0)
        return {};
    Keys keys =
        EachMatch(page.mid(start + 1, end - start), "^\\.BR? ((?:[a-z]|\\\\-)+)(?: [.,])?$");
    keys.replaceInStrings("\\-", "-");
    keys.removeIf([](const QString& key) { return key == "set" || key.startsWith("--"); });
    return keys;
}

Keys DeclaredFamilies()
{
    Keys names;
    for (const exporter::MetricFamily* family : exporter::kMetricFamilies)
        names << QString::fromLatin1(family->name);
    return names;
}

// A setting's gauge, as the exporter names it from the setting's key.
QString SettingGauge(const device::SettingFacts& facts)
{
    QString name = "kivoip_" + QString::fromLatin1(facts.key).replace('-', '_');
    return facts.kind == ValueKind::Level ? name + "_db" : name;
}

// The metrics `text` names, each once, the settings' gauges aside; service discovery's
// __meta_kivoip_ labels are no metrics.
Keys MetricsNamed(const QString& text)
{
    Keys gauges;
    for (const device::SettingFacts& facts : device::Settings())
        gauges << SettingGauge(facts);
    Keys named = EachMatch(text, "(?<![_a-z])(kivoip_[a-z_]+)");
    named.removeDuplicates();
    named.removeIf([&gauges](const QString& name) { return gauges.contains(name); });
    return named;
}

QString ExporterHelp()
{
    QProcess exporter;
    exporter.start(QStringLiteral(OSTREL_BUILD_DIR "/exporter/prometheus-kivoip-exporter"),
                   {"--help"});
    if (!exporter.waitForFinished())
        return {};
    return QString::fromUtf8(exporter.readAllStandardOutput());
}

}  // namespace

class GeneratedTextsTest : public QObject {
    Q_OBJECT
private slots:
    void listsNameTheFacts_data();
    void listsNameTheFacts();
};

void GeneratedTextsTest::listsNameTheFacts_data()
{
    QTest::addColumn<Keys>("named");
    QTest::addColumn<Keys>("facts");
    const QString bash = Generated("packaging/completion/kivoip.bash");
    const QString zsh = Generated("packaging/completion/_kivoip");
    const QString man = Generated("packaging/kivoip.1");
    QVERIFY(!bash.isEmpty() && !zsh.isEmpty() && !man.isEmpty());

    QTest::newRow("bash: settings") << Words(bash, "local settings=\"([^\"]*)\"", "=") << AllKeys();
    QTest::newRow("bash: switches")
        << Words(bash, "^ *([a-z|-]+)\\)\\n *echo \"on off\"") << KeysOf(ValueKind::Switch);
    QTest::newRow("bash: presets")
        << EachMatch(bash, "^ *([a-z-]+)\\) echo \"") << KeysOf(ValueKind::Preset);
    QTest::newRow("zsh: settings") << Words(zsh, "settings=\\(([^)]*)\\)") << AllKeys();
    QTest::newRow("zsh: switches")
        << Words(zsh, "^ *([a-z|-]+)\\)\\n.*compadd on off") << KeysOf(ValueKind::Switch);
    QTest::newRow("zsh: levels") << Words(zsh, "^ *([a-z|-]+)\\)\\n *_message -e values 'level")
                                 << KeysOf(ValueKind::Level);
    QTest::newRow("zsh: presets") << EachMatch(zsh,
                                               "^ *([a-z-]+)\\)\\n *_wanted values expl 'preset'")
                                  << KeysOf(ValueKind::Preset);
    QTest::newRow("kivoip(1): set") << ManPageKeys(man) << AllKeys();

    const QString exporterMan = Generated("packaging/prometheus-kivoip-exporter.1");
    const QString exporterHelp = ExporterHelp();
    QVERIFY(!exporterMan.isEmpty() && !exporterHelp.isEmpty());
    const QString infoLabels = QString::fromLatin1(exporter::kDeviceInfo.name) + "\\{([a-z,]*)\\}";
    const Keys declaredInfoLabels =
        QString::fromLatin1(exporter::kDeviceInfo.labels).split(',', Qt::SkipEmptyParts);
    QTest::newRow("prometheus-kivoip-exporter(1): metrics")
        << MetricsNamed(exporterMan) << DeclaredFamilies();
    QTest::newRow("prometheus-kivoip-exporter(1): info labels")
        << Words(exporterMan, infoLabels).join("").split(',') << declaredInfoLabels;
    QTest::newRow("prometheus-kivoip-exporter --help: metrics")
        << MetricsNamed(exporterHelp) << DeclaredFamilies();
    QTest::newRow("prometheus-kivoip-exporter --help: info labels")
        << Words(exporterHelp, infoLabels).join("").split(',') << declaredInfoLabels;
}

void GeneratedTextsTest::listsNameTheFacts()
{
    QFETCH(Keys, named);
    QFETCH(Keys, facts);
    named.sort();
    facts.sort();
    QCOMPARE(named, facts);
}

QTEST_GUILESS_MAIN(GeneratedTextsTest)
#include "test_generated_texts.moc"
