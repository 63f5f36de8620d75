// A Qt generic plugin for the tests that run the real Logger in a child
// process; no part of the program. Loaded through Qt's own plugin variables
// (QT_PLUGIN_PATH naming the folder that holds generic/, and
// QT_QPA_GENERIC_PLUGINS=loggergo:<item>), it waits for the main window
// "A/D Logging Demo" to be shown, checks item <item> of its "Log Format"
// group and clicks Go, as a user would, once. It writes
// "go plugin: Go clicked" on standard error then, and a line saying why when
// it cannot.
#include <cstdio>

#include <QApplication>
#include <QGenericPlugin>
#include <QGroupBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QWidget>

namespace {

class GoClicker : public QObject {
 public:
  explicit GoClicker(int item) : item_(item) {
    timer_.setInterval(20);
    connect(&timer_, &QTimer::timeout, this, &GoClicker::Try);
    timer_.start();
  }

 private:
  void Try() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
      if (!window->isVisible() || window->windowTitle() != QStringLiteral("A/D Logging Demo")) continue;
      timer_.stop();
      auto* formats = window->findChild<QGroupBox*>(QStringLiteral("LogFormatRadios"));
      auto* go = window->findChild<QPushButton*>(QStringLiteral("GoButton"));
      const auto items = formats != nullptr ? formats->findChildren<QRadioButton*>() : QList<QRadioButton*>();
      if (go == nullptr || item_ < 0 || item_ >= items.size()) {
        std::fprintf(stderr, "go plugin: no GoButton or no log format item %d\n", item_);
        return;
      }
      items[item_]->click();
      go->click();
      std::fprintf(stderr, "go plugin: Go clicked\n");
      return;
    }
  }

  const int item_;
  QTimer timer_;
};

}  // namespace

class GoPlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "go_plugin.json")

 public:
  QObject* create(const QString& key, const QString& argument) override {
    if (key.compare(QStringLiteral("loggergo"), Qt::CaseInsensitive) != 0) return nullptr;
    bool ok = false;
    const int item = argument.toInt(&ok);
    return new GoClicker(ok ? item : -1);
  }
};

#include "go_plugin.moc"
