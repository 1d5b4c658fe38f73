// The shots program renders every registered shot into a fresh folder, each shot passes its own
// check, and index.txt lists exactly the files written with their real sizes.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include <set>

// Runs the shots program as a child process with --check and takes its exit code as the verdict of
// the shots' own checks. It then loads the picture named on each index line to compare sizes, and
// last compares counts with the folder.
TEST(ClientShots, EveryShotRendersPassesItsCheckAndIsListed) {
  int argc = 1;
  char arg0[] = "client_shots_test";
  char* argv[] = {arg0, nullptr};
  QCoreApplication app(argc, argv);
  QTemporaryDir out;
  ASSERT_TRUE(out.isValid());
  QProcess run;
  run.setProcessChannelMode(QProcess::ForwardedChannels);
  run.start(QStringLiteral(KV_SHOTS_PROGRAM), {out.path(), QStringLiteral("--check")});
  ASSERT_TRUE(run.waitForFinished(840000)) << "the shots program did not end";
  // A crash leaves no meaningful exit code, so this comes first.
  ASSERT_EQ(run.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(run.exitCode(), 0);

  QFile index(QDir(out.path()).filePath(QStringLiteral("index.txt")));
  ASSERT_TRUE(index.open(QIODevice::ReadOnly));
  std::set<QString> listed;
  for (const QByteArray& raw : index.readAll().split('\n')) {
    if (raw.isEmpty()) continue;
    // Two spaces part the columns, so "main  260x560  text" splits into "main", "", "260x560", "",
    // "text": the size is field 2, and a name must hold no space.
    const QList<QByteArray> fields = raw.split(' ');
    ASSERT_GE(fields.size(), 3) << raw.constData();
    const QString name = QString::fromUtf8(fields[0]);
    const QList<QByteArray> size = fields[2].split('x');
    ASSERT_EQ(size.size(), 2) << raw.constData();
    QImage image(QDir(out.path()).filePath(name + ".png"));
    ASSERT_FALSE(image.isNull()) << name.toStdString();
    EXPECT_EQ(image.width(), size[0].toInt()) << name.toStdString();
    EXPECT_EQ(image.height(), size[1].toInt()) << name.toStdString();
    listed.insert(name + ".png");
  }
  EXPECT_FALSE(listed.empty());
  const QStringList pngs = QDir(out.path()).entryList({QStringLiteral("*.png")}, QDir::Files);
  // Each listed picture has loaded by now, so equal counts mean no unlisted PNG; a name listed
  // twice counts once in the set.
  EXPECT_EQ(static_cast<size_t>(pngs.size()), listed.size());
}
