// logview's window under Qt's offscreen platform: following a log that a
// test grows in steps, the legend, zoom and pan, the values under the
// cursor, and the messages of bad input in the window and on the sink.
#include "logview/viewer_window.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QTest>
#include <QToolButton>

#include "logging/log_format.h"
#include "logview/plot_view.h"
#include "logview/sample_log.h"
#include "logview/test_env.h"
#include "platform/qt_test_support.h"

namespace logview {
namespace {

using logview_testing::FreshDir;
using logview_testing::WaitUntil;
namespace fs = std::filesystem;

// One QApplication for the whole binary, created before the first test.
[[maybe_unused]] const auto* const kQtEnvironment = platform::AddQtTestEnvironment("logview_tests");

// Pixels of the plot in a channel's colour.
int PixelsOf(PlotView* plot, uint32_t channel) {
  const QImage image = plot->grab().toImage();
  const QRgb want = PlotView::ChannelColour(channel).rgb();
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xFFFFFF) == (want & 0xFFFFFF);
  }
  return n;
}

struct Window {
  ViewerWindow window;
  std::vector<std::string> said;
  Window() {
    window.SetMessageSink([this](const std::string& line) { said.push_back(line); });
    window.resize(800, 500);
    window.show();
  }
  // Opens the log at path, following it when asked.
  bool Open(const fs::path& path, bool follow = false) {
    OpenOptions o;
    o.path = path.string();
    o.follow = follow;
    return window.Open(o);
  }
};

// The log grows by whole buffers while the window follows it: each step is
// shown, its end at the right edge, until the run's record says the run
// ended; then the whole log is shown.
TEST(ViewerWindowTest, FollowShowsEachStepAndTheWholeLogAtTheEnd) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path path = fresh.path() / "20261216_101500 100000 Hz @ 1 Raw.bin";
  const logging::RunDescription run = DefaultRun(logging::kFormatRaw);
  SampleLogWriter writer(path.string(), logging::kFormatRaw, run, true);
  const uint32_t buffer_words = run.dma_data_size / 4;  // 7680 words: 960 scans of 8 channels
  const SampleShape shape{8, 1, 0};
  Window w;
  ASSERT_TRUE(w.Open(path, /*follow=*/true));
  EXPECT_TRUE(w.window.Following());
  EXPECT_EQ(w.window.Source()->GetSummary().Scans(), 0u);
  PlotView* plot = w.window.Plot();
  uint64_t written = 0;
  // 12500 scans per second of the run (100000 Hz over 8 channels); steps of
  // 1, 3 and 70 buffers: more than kTailSeconds in the end.
  for (const uint32_t buffers : {1u, 3u, 70u, 1u}) {
    const std::vector<uint32_t> words = SampleWords(shape, written, uint64_t{buffers} * buffer_words);
    writer.Append(words.data(), words.size());
    written += words.size();
    const uint64_t scans = written / 8;
    // The poll timer picks the step up.
    ASSERT_TRUE(WaitUntil([&] { return w.window.Source()->GetSummary().Scans() == scans; }))
        << "after " << written << " words";
    const double end = scans / 12500.0;
    EXPECT_DOUBLE_EQ(plot->T1(), std::max(end, kTailSeconds));
    EXPECT_DOUBLE_EQ(plot->T1() - plot->T0(), kTailSeconds);
    EXPECT_TRUE(w.window.MessageText().isEmpty()) << w.window.MessageText().toStdString();
  }
  EXPECT_GT(written / 8 / 12500.0, kTailSeconds);
  writer.Finish();
  ASSERT_TRUE(WaitUntil([&] { return plot->T0() == 0; }));
  EXPECT_DOUBLE_EQ(plot->T1(), written / 8 / 12500.0);
  // Something of every channel is drawn.
  for (uint32_t ch = 0; ch < 8; ++ch) EXPECT_GT(PixelsOf(plot, ch), 50) << "channel " << ch;
}

TEST(ViewerWindowTest, APanEndsFollowingAndTheBoxStartsItAgain) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path path = fresh.path() / "20261216_101500 100000 Hz @ 1 Raw.bin";
  const logging::RunDescription run = DefaultRun(logging::kFormatRaw);
  SampleLogWriter writer(path.string(), logging::kFormatRaw, run, true);
  const std::vector<uint32_t> words = SampleWords({8, 1, 0}, 0, 7680 * 100);
  writer.Append(words.data(), words.size());
  Window w;
  ASSERT_TRUE(w.Open(path, /*follow=*/true));
  PlotView* plot = w.window.Plot();
  const double end = w.window.Source()->EndSeconds();
  EXPECT_DOUBLE_EQ(plot->T1(), end);
  plot->setFocus();
  QTest::keyClick(plot, Qt::Key_Left);
  EXPECT_FALSE(w.window.Following());
  EXPECT_DOUBLE_EQ(plot->T1(), end - kTailSeconds / 10);
  w.window.findChild<QCheckBox*>("FollowBox")->setChecked(true);
  EXPECT_DOUBLE_EQ(plot->T1(), end);
  EXPECT_NEAR(plot->T1() - plot->T0(), kTailSeconds, 1e-9);
}

class OpenedWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = folder_.path() / "20261216_101500 100000 Hz @ 1 All.csv";
    words_ = SampleWords({8, 1, 0}, 0, 7680 * 20);
    SampleLogWriter writer(path_.string(), logging::kFormatAllChannels, DefaultRun(logging::kFormatAllChannels), true);
    writer.Append(words_.data(), words_.size());
    writer.Finish();
    ASSERT_TRUE(w_.Open(path_));
    plot_ = w_.window.Plot();
    plot_->setFocus();
  }
  const platform::TempFolder folder_ = FreshDir();
  fs::path path_;
  std::vector<uint32_t> words_;
  Window w_;
  PlotView* plot_ = nullptr;
};

TEST_F(OpenedWindow, ShowsTheWholeLogWithALegendOfEveryChannel) {
  EXPECT_EQ(plot_->T0(), 0);
  EXPECT_DOUBLE_EQ(plot_->T1(), 19200 / 12500.0);
  // The triangles reach +-30000 counts of channel 0 (4.578 V at +-5 V); the
  // volts shown add a twentieth of that span on either side.
  const double peak = 30000 * 5 / 32767.0;
  EXPECT_NEAR(plot_->V0(), -peak * 1.1, 1e-9);
  EXPECT_NEAR(plot_->V1(), peak * 1.1, 1e-9);
  for (uint32_t ch = 0; ch < 8; ++ch) {
    auto* b = w_.window.findChild<QToolButton*>(QString("LegendCh%1").arg(ch));
    ASSERT_NE(b, nullptr) << ch;
    EXPECT_EQ(b->text(), QString("Ch%1").arg(ch));
  }
  EXPECT_EQ(w_.window.findChild<QToolButton*>("LegendCh8"), nullptr);
  EXPECT_EQ(w_.window.windowTitle(), "logview - 20261216_101500 100000 Hz @ 1 All.csv");
}

TEST_F(OpenedWindow, AClickOnTheLegendHidesAndShowsAChannel) {
  auto* b = w_.window.findChild<QToolButton*>("LegendCh2");
  ASSERT_GT(PixelsOf(plot_, 2), 100);
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_FALSE(plot_->ChannelVisible(2));
  EXPECT_EQ(PixelsOf(plot_, 2), 0);
  EXPECT_GT(PixelsOf(plot_, 3), 100) << "the others stay";
  EXPECT_EQ(w_.window.ValuesAt(0.1).indexOf("Ch2"), -1);
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_TRUE(plot_->ChannelVisible(2));
  EXPECT_GT(PixelsOf(plot_, 2), 100);
}

TEST_F(OpenedWindow, KeysWheelAndDragZoomAndPan) {
  const double span = plot_->T1() - plot_->T0();
  QTest::keyClick(plot_, Qt::Key_Plus);
  EXPECT_NEAR(plot_->T1() - plot_->T0(), span / 1.25, 1e-12);
  QTest::keyClick(plot_, Qt::Key_Minus);
  EXPECT_NEAR(plot_->T1() - plot_->T0(), span, 1e-12);
  const double t0 = plot_->T0();
  QTest::keyClick(plot_, Qt::Key_Right);
  EXPECT_NEAR(plot_->T0(), t0 + span / 10, 1e-12);
  const double v0 = plot_->V0(), vspan = plot_->V1() - plot_->V0();
  QTest::keyClick(plot_, Qt::Key_Up);
  EXPECT_NEAR(plot_->V0(), v0 + vspan / 10, 1e-12);
  EXPECT_FALSE(plot_->AutoVolts());
  QTest::keyClick(plot_, Qt::Key_PageUp);
  EXPECT_NEAR(plot_->V1() - plot_->V0(), vspan / 1.25, 1e-12);
  QTest::keyClick(plot_, Qt::Key_Home);
  EXPECT_EQ(plot_->T0(), 0);
  EXPECT_TRUE(plot_->AutoVolts());

  // The wheel zooms about the time under the cursor.
  const QRect a = plot_->PlotArea();
  const QPoint at(a.left() + a.width() / 4, a.center().y());
  const double about = plot_->TimeAt(at.x());
  QWheelEvent wheel(at, plot_->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  QApplication::sendEvent(plot_, &wheel);
  EXPECT_NEAR(plot_->T1() - plot_->T0(), span / 1.25, 1e-9);
  EXPECT_NEAR(plot_->TimeAt(at.x()), about, span / a.width());
  // A drag to the right by a tenth of the plot shows earlier times.
  const double before = plot_->T0();
  const double per_pixel = (plot_->T1() - plot_->T0()) / a.width();
  QTest::mousePress(plot_, Qt::LeftButton, Qt::NoModifier, a.center());
  QTest::mouseMove(plot_, a.center() + QPoint(80, 0));
  QTest::mouseRelease(plot_, Qt::LeftButton, Qt::NoModifier, a.center() + QPoint(80, 0));
  EXPECT_NEAR(plot_->T0(), before - 80 * per_pixel, 1e-9);
}

TEST_F(OpenedWindow, TheValuesUnderTheCursorAreTheScansOwn) {
  // Scan 1000 at 12500 scans per second: 0.08 s.
  const QString text = w_.window.ValuesAt(0.08);
  QString want = "0.08000 s (scan 1000):";
  for (uint32_t ch = 0; ch < 8; ++ch) {
    const auto counts = static_cast<int16_t>(words_[1000 * 8 + ch] & 0xFFFF);
    want += QString("  Ch%1\u00A0%2\u00A0V").arg(ch).arg(counts * 5.0 / 32767.0, 0, 'f', 4);
  }
  EXPECT_EQ(text, want);
  // Moving the mouse over the plot shows them.
  plot_->SetTimeRange(0, 0.16);
  const int x = plot_->XAt(0.08);
  QTest::mouseMove(plot_, QPoint(x, plot_->PlotArea().center().y()));
  EXPECT_TRUE(WaitUntil([&] { return w_.window.CursorText().startsWith("0.08"); }))
      << w_.window.CursorText().toStdString();
}

// The pointer stays over the plot while the keys zoom and pan: the values
// line shows the scan now under it, not the one under it before.
TEST_F(OpenedWindow, AfterAKeyZoomOrPanTheValuesAreThoseUnderThePointer) {
  const QRect a = plot_->PlotArea();
  const QPoint at(a.left() + a.width() / 5, a.center().y());
  QTest::mouseMove(plot_, at);
  ASSERT_TRUE(WaitUntil([&] { return w_.window.CursorText() == w_.window.ValuesAt(plot_->TimeAt(at.x())); }))
      << w_.window.CursorText().toStdString();
  for (const Qt::Key key : {Qt::Key_Plus, Qt::Key_Plus, Qt::Key_Minus, Qt::Key_Right, Qt::Key_Left, Qt::Key_Home}) {
    SCOPED_TRACE(QKeySequence(key).toString().toStdString());
    const QString before = w_.window.CursorText();
    QTest::keyClick(plot_, key);
    EXPECT_NE(w_.window.CursorText(), before) << "the time under the pointer changed";
    EXPECT_EQ(w_.window.CursorText(), w_.window.ValuesAt(plot_->TimeAt(at.x())));
  }
  // A channel hidden by the legend leaves the line at once.
  ASSERT_NE(w_.window.CursorText().indexOf("Ch2"), -1);
  QTest::mouseClick(w_.window.findChild<QToolButton*>("LegendCh2"), Qt::LeftButton);
  EXPECT_EQ(w_.window.CursorText().indexOf("Ch2"), -1) << w_.window.CursorText().toStdString();
}

// The rows [top, bottom] of the plot's pixels in a channel's colour, and
// whether every one lies inside rect; {INT_MAX, INT_MIN} for none.
struct Extent {
  int top = INT_MAX, bottom = INT_MIN, pixels = 0;
  bool inside = true;
};
Extent ExtentOf(PlotView* plot, uint32_t channel, const QRect& rect) {
  const QImage image = plot->grab().toImage();
  const QRgb want = PlotView::ChannelColour(channel).rgb() & 0xFFFFFF;
  Extent e;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      if ((image.pixel(x, y) & 0xFFFFFF) != want) continue;
      ++e.pixels;
      e.top = std::min(e.top, y);
      e.bottom = std::max(e.bottom, y);
      e.inside = e.inside && rect.contains(x, y);
    }
  }
  return e;
}

// Lanes: each channel in a band of its own, the bands one above the other
// in channel order filling the plot, each channel drawn inside its band
// only and over most of its height (its own volts scale).
TEST_F(OpenedWindow, LanesDrawEachChannelInsideABandOfItsOwnOnItsOwnScale) {
  const QRect area = plot_->PlotArea();
  // Overlaid, channel 7 (the smallest triangle) spans less than a third of
  // the plot, and channel 0 crosses the bands of the others.
  const Extent small = ExtentOf(plot_, 7, area);
  EXPECT_LT(small.bottom - small.top, area.height() / 3);
  EXPECT_FALSE(plot_->Lanes());
  QTest::keyClick(plot_, Qt::Key_L);
  ASSERT_TRUE(plot_->Lanes());
  EXPECT_TRUE(w_.window.findChild<QCheckBox*>("LanesBox")->isChecked());
  int next_top = area.top();
  for (uint32_t ch = 0; ch < 8; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    const QRect band = plot_->LaneRect(ch);
    EXPECT_EQ(band.top(), next_top) << "the bands follow each other in channel order";
    EXPECT_EQ(band.left(), area.left());
    EXPECT_EQ(band.width(), area.width());
    EXPECT_NEAR(band.height(), area.height() / 8.0, 1.0);
    next_top = band.bottom() + 1;
    const Extent e = ExtentOf(plot_, ch, band);
    EXPECT_GT(e.pixels, 100);
    EXPECT_TRUE(e.inside) << "drawn outside its band: rows " << e.top << " to " << e.bottom << " of " << band.top()
                          << " to " << band.bottom();
    EXPECT_GT(e.bottom - e.top, band.height() * 3 / 4) << "its own scale fills its band";
    // The scale: its own peak with a twentieth of the span either side.
    const double peak = (30000 - 3000 * ch) * 5 / 32767.0;
    EXPECT_NEAR(plot_->LaneV0(ch), -peak * 1.1, 1e-9);
    EXPECT_NEAR(plot_->LaneV1(ch), peak * 1.1, 1e-9);
  }
  EXPECT_EQ(next_top, area.bottom() + 1) << "the bands fill the plot";
  // The volts keys act on every lane by the same share; Home fits them again.
  QTest::keyClick(plot_, Qt::Key_PageUp);
  EXPECT_NEAR(plot_->LaneV1(3) - plot_->LaneV0(3), (30000 - 9000) * 5 / 32767.0 * 2.2 / 1.25, 1e-9);
  EXPECT_FALSE(plot_->AutoVolts());
  QTest::keyClick(plot_, Qt::Key_Home);
  EXPECT_TRUE(plot_->AutoVolts());
  EXPECT_NEAR(plot_->LaneV1(3), (30000 - 9000) * 5 / 32767.0 * 1.1, 1e-9);
  // A hidden channel gives its band up.
  QTest::mouseClick(w_.window.findChild<QToolButton*>("LegendCh0"), Qt::LeftButton);
  EXPECT_TRUE(plot_->LaneRect(0).isEmpty());
  EXPECT_EQ(plot_->LaneRect(1).top(), area.top());
  EXPECT_NEAR(plot_->LaneRect(1).height(), area.height() / 7.0, 1.0);
  // L again: all overlaid on one scale.
  QTest::keyClick(plot_, Qt::Key_L);
  EXPECT_FALSE(plot_->Lanes());
  EXPECT_EQ(plot_->LaneRect(7), area);
  EXPECT_FALSE(w_.window.findChild<QCheckBox*>("LanesBox")->isChecked());
}

// A real double-click: press, release, double-click, release, close in time.
void DoubleClick(QWidget* widget) {
  static uint64_t ms = 1000000;
  ms += 100000;
  const QPointF at = QRectF(widget->rect()).center();
  const auto send = [&](QEvent::Type type, Qt::MouseButtons buttons, uint64_t when) {
    QMouseEvent e(type, at, widget->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
    e.setTimestamp(when);
    QApplication::sendEvent(widget, &e);
  };
  send(QEvent::MouseButtonPress, Qt::LeftButton, ms);
  send(QEvent::MouseButtonRelease, Qt::NoButton, ms + 60);
  send(QEvent::MouseButtonDblClick, Qt::LeftButton, ms + 120);
  send(QEvent::MouseButtonRelease, Qt::NoButton, ms + 180);
}

// One channel alone in one action, from the keys or the legend, and all of
// them again the same way.
TEST_F(OpenedWindow, OneChannelAloneInOneActionAndAllAgain) {
  const auto shown = [&] {
    std::string s;
    for (uint32_t ch = 0; ch < 8; ++ch) {
      const bool on = plot_->ChannelVisible(ch);
      EXPECT_EQ(w_.window.findChild<QToolButton*>(QString("LegendCh%1").arg(ch))->isChecked(), on) << ch;
      s += on ? char('0' + ch) : '.';
    }
    return s;
  };
  auto* legend5 = w_.window.findChild<QToolButton*>("LegendCh5");
  const struct {
    std::function<void()> action;
    std::string shown;
  } steps[] = {
      {[&] { QTest::keyClick(plot_, Qt::Key_3); }, "...3...."},
      {[&] { QTest::keyClick(plot_, Qt::Key_6); }, "......6."},
      {[&] { QTest::keyClick(plot_, Qt::Key_6); }, "01234567"},
      {[&] { QTest::keyClick(plot_, Qt::Key_2); }, "..2....."},
      {[&] { QTest::keyClick(plot_, Qt::Key_A); }, "01234567"},
      {[&] { DoubleClick(legend5); }, ".....5.."},
      {[&] { DoubleClick(legend5); }, "01234567"},
      {[&] { QTest::mouseClick(legend5, Qt::LeftButton); }, "01234.67"},
      {[&] { DoubleClick(legend5); }, ".....5.."},
      {[&] { DoubleClick(w_.window.findChild<QToolButton*>("LegendCh1")); }, ".1......"},
      {[&] { QTest::keyClick(plot_, Qt::Key_1); }, "01234567"},
  };
  for (const auto& step : steps) {
    step.action();
    EXPECT_EQ(shown(), step.shown);
  }
  // Alone, a channel has the plot to itself, overlaid and in lanes; the
  // others are not drawn.
  QTest::keyClick(plot_, Qt::Key_4);
  for (const bool lanes : {false, true}) {
    w_.window.SetLanes(lanes);
    const QRect area = plot_->PlotArea();
    EXPECT_EQ(plot_->LaneRect(4), area);
    const Extent e = ExtentOf(plot_, 4, area);
    EXPECT_GT(e.bottom - e.top, area.height() * 3 / 4);
    for (uint32_t ch = 0; ch < 8; ++ch) {
      if (ch == 4) continue;
      EXPECT_EQ(PixelsOf(plot_, ch), 0) << ch;
    }
    const double peak = 18000 * 5 / 32767.0;
    EXPECT_NEAR(plot_->LaneV1(4), peak * 1.1, 1e-9);
  }
  // Keys of channels the log does not have change nothing.
  QTest::keyClick(plot_, Qt::Key_A);
  QTest::keyClick(plot_, Qt::Key_8);
  EXPECT_EQ(shown(), "01234567");
}

TEST_F(OpenedWindow, ZoomStopsAtAFewScansAndAtAYear) {
  for (int i = 0; i < 500; ++i) QTest::keyClick(plot_, Qt::Key_Plus);
  EXPECT_GE(plot_->T1() - plot_->T0(), 4 / 12500.0);
  EXPECT_LT(plot_->T1() - plot_->T0(), 4 / 12500.0 * 1.25);
  EXPECT_GT(PixelsOf(plot_, 0), 10) << "still drawn";
  for (int i = 0; i < 500; ++i) QTest::keyClick(plot_, Qt::Key_PageUp);
  EXPECT_GE(plot_->V1() - plot_->V0(), 1e-6);
  for (int i = 0; i < 1000; ++i) QTest::keyClick(plot_, Qt::Key_Minus);
  EXPECT_LE(plot_->T1() - plot_->T0(), 3.2e7);
  EXPECT_GT(plot_->T1() - plot_->T0(), 3.2e7 / 1.25);
  plot_->grab();  // draws in bounded time
}

TEST_F(OpenedWindow, ZoomedInTheSamplesThemselvesAreDrawn) {
  plot_->SetTimeRange(0.01, 0.01 + 40 / 12500.0);  // 40 scans across the plot
  EXPECT_GT(PixelsOf(plot_, 0), 100);
  plot_->SetTimeRange(10, 11);  // past the end
  for (uint32_t ch = 0; ch < 8; ++ch) EXPECT_EQ(PixelsOf(plot_, ch), 0);
}

TEST(ViewerWindowTest, BadInputIsShownInTheWindowAndSaidOnce) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path& dir = fresh.path();
  const fs::path not_log = dir / "notes.txt";
  std::ofstream(not_log) << "shopping: milk\n";
  Window w;
  EXPECT_FALSE(w.Open(not_log));
  ASSERT_EQ(w.said.size(), 1u);
  EXPECT_EQ(w.window.MessageText().toStdString(), w.said[0]);
  EXPECT_NE(w.said[0].find("is not a log"), std::string::npos);
  w.window.Poll();
  EXPECT_EQ(w.said.size(), 1u);

  // A log that was cut inside its last buffer, with its record: the whole
  // log is shown, the tail's words as a shorter last buffer, and the window
  // says once that the log was cut.
  const fs::path raw = dir / "20261216_101500 100000 Hz @ 1 Raw.bin";
  logging::RunDescription run = DefaultRun(logging::kFormatRaw);
  run.dma_data_size = 0x400;
  const std::vector<uint32_t> words = SampleWords({8, 1, 0}, 0, 256 * 4 + 3);
  {
    SampleLogWriter writer(raw.string(), logging::kFormatRaw, run, true);
    writer.Append(words.data(), words.size());
    writer.Finish();
  }
  Window w2;
  EXPECT_TRUE(w2.Open(raw));
  w2.window.Poll();
  ASSERT_EQ(w2.said.size(), 1u);
  EXPECT_EQ(w2.said[0], "\"" + raw.string() +
                            "\" was cut: its last 12 bytes are not a whole 1024-byte buffer; they are shown as a "
                            "shorter last buffer");
  EXPECT_EQ(w2.window.MessageText().toStdString(), w2.said[0]);
  // 1027 words: 128 scans of eight channels and one of three.
  EXPECT_EQ(w2.window.Source()->GetSummary().Scans(), 129u);
  EXPECT_DOUBLE_EQ(w2.window.Plot()->T1(), 129 / 12500.0);
  QString last = "0.01024 s (scan 128):";
  for (uint32_t ch = 0; ch < 8; ++ch) {
    last += QString("  Ch%1\u00A0").arg(ch) +
            (ch < 3 ? QString("%1\u00A0V").arg(static_cast<int16_t>(words[1024 + ch] & 0xFFFF) * 5.0 / 32767.0, 0, 'f', 4)
                    : QString("\u2014"));
  }
  EXPECT_EQ(w2.window.ValuesAt(128 / 12500.0), last);

  // A record that cannot be used: said, nothing shown, nothing crashes.
  const fs::path zero = dir / "z Raw.bin";
  std::ofstream(zero, std::ios::binary) << std::string(0x7800, '\0');
  std::ofstream(zero.string() + ".json")
      << R"({"dma_data_size": 0, "channels": 8, "range": {"index": 1, "full_scale_volts": 5}, "rate_hz": 100000})";
  const fs::path folder = dir / "f Raw.bin";
  std::ofstream(folder, std::ios::binary) << std::string(0x7800, '\0');
  fs::create_directory(folder.string() + ".json");
  for (const auto& [path, why] :
       {std::pair{zero, std::string("\"dma_data_size\" is 0; it must be a multiple of 4 from 4 to 16777216 (bytes "
                                    "per buffer)")},
        std::pair{folder, std::string("it is a folder, not a file")}}) {
    Window w3;
    EXPECT_FALSE(w3.Open(path));
    w3.window.Poll();
    ASSERT_EQ(w3.said.size(), 1u);
    EXPECT_EQ(w3.said[0], "cannot use the run's record \"" + path.string() + ".json\": " + why);
    EXPECT_EQ(w3.window.MessageText().toStdString(), w3.said[0]);
  }
}

// Pixels of a widget in a colour, once its window is laid out for the text
// it holds now.
int PixelsOfColour(QWidget* widget, QRgb colour) {
  widget->window()->layout()->activate();
  QCoreApplication::processEvents();
  const QImage image = widget->grab().toImage();
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) n += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
  }
  return n;
}

// A log's bad line, and a file's name, are drawn as the characters they
// hold: markup in them is not drawn, and an image they name is not loaded.
TEST(ViewerWindowTest, TextFromAFileIsShownAsPlainText) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path& dir = fresh.path();
  constexpr QRgb kGreen = 0x00FF00;
  // A local image, named relative to the working folder so the bad line
  // quoted in the message holds the whole tag.
  const std::string image = "plain-text-probe.png";
  QImage green(120, 40, QImage::Format_RGB32);
  green.fill(kGreen);
  ASSERT_TRUE(green.save(QString::fromStdString(image)));
  const std::string lines[] = {
      "<img src=\"" + image + "\" width=120 height=40>",
      "<table bgcolor=#00ff00 width=200 height=40><tr><td>x</td></tr></table>",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const fs::path log = dir / "20261216_101500 100000 Hz @ 1 All.csv";
    std::ofstream(log, std::ios::binary | std::ios::trunc)
        << logging::Header(logging::kFormatAllChannels) << "1,100,200,300,400,500,600,700,800\r\n" << line << "\r\n";
    Window w;
    ASSERT_TRUE(w.Open(log));
    ASSERT_EQ(w.said.size(), 1u);
    EXPECT_EQ(w.said[0], "\"" + log.string() + "\": 1 line is not All Channels lines and left out (the first: \"" +
                             line + "\")");
    EXPECT_EQ(w.window.MessageText().toStdString(), w.said[0]);
    auto* message = w.window.findChild<QLabel*>("MessageLabel");
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(PixelsOfColour(message, kGreen), 0) << "the line's markup was drawn";
    EXPECT_GT(PixelsOfColour(message, 0xB00000), 0) << "the line itself is drawn";
  }
  // A file whose name holds markup, refused: its name in the title and the
  // message line as it stands.
  const fs::path named = dir / "<table bgcolor=#00ff00 width=200 height=40><tr><td>x.txt";
  std::ofstream(named) << "shopping: milk\n";
  Window w;
  EXPECT_FALSE(w.Open(named));
  auto* title = w.window.findChild<QLabel*>("TitleLabel");
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(PixelsOfColour(title, kGreen), 0) << "the name's markup was drawn";
  EXPECT_EQ(PixelsOfColour(w.window.findChild<QLabel*>("MessageLabel"), kGreen), 0);
  fs::remove(image);
}

}  // namespace
}  // namespace logview

namespace logview {
namespace {

// Pixels of the markers' colour in column x of the plot, and in the whole
// plot.
std::pair<int, int> MarkerPixels(PlotView* plot, int x) {
  const QImage image = plot->grab().toImage();
  const QRgb want = PlotView::MarkerColour().rgb() & 0xFFFFFF;
  int column = 0, all = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int i = 0; i < image.width(); ++i) {
      if ((image.pixel(i, y) & 0xFFFFFF) != want) continue;
      ++all;
      column += i == x;
    }
  }
  return {column, all};
}

// The record's markers are drawn as labelled vertical lines at their time,
// overlaid and in lanes; a log whose record has none draws none.
TEST(ViewerWindowTest, TheRecordsMarkersAreDrawnAsLabelledLines) {
  const platform::TempFolder fresh = FreshDir();
  const std::vector<uint32_t> words = SampleWords({8, 1, 0}, 0, 7680 * 20);
  for (const bool with_markers : {true, false}) {
    SCOPED_TRACE(with_markers ? "markers" : "none");
    const fs::path path = fresh.path() / (with_markers ? "20261216_101500 100000 Hz @ 1 Raw.bin"
                                                       : "20261216_101600 100000 Hz @ 1 Raw.bin");
    {
      SampleLogWriter writer(path.string(), logging::kFormatRaw, DefaultRun(logging::kFormatRaw), true);
      writer.Append(words.data(), 7680 * 5);
      if (with_markers) writer.AddMarker("valve open", 0.31);
      writer.Append(words.data() + 7680 * 5, 7680 * 10);
      if (with_markers) writer.AddMarker("pump off", 1.2);
      writer.Append(words.data() + 7680 * 15, 7680 * 5);
      writer.Finish();
    }
    Window w;
    ASSERT_TRUE(w.Open(path));
    PlotView* plot = w.window.Plot();
    const QRect area = plot->PlotArea();
    for (const bool lanes : {false, true}) {
      w.window.SetLanes(lanes);
      if (!with_markers) {
        EXPECT_TRUE(w.window.Source()->Markers().empty());
        EXPECT_EQ(MarkerPixels(plot, area.center().x()).second, 0);
        continue;
      }
      ASSERT_EQ(w.window.Source()->Markers().size(), 2u);
      // After 5 and 15 buffers of 960 scans, at 12500 scans per second.
      for (const double t : {4800 / 12500.0, 14400 / 12500.0}) {
        const int x = plot->XAt(t);
        const auto [column, all] = MarkerPixels(plot, x);
        EXPECT_GT(column, area.height() / 3) << "a line at " << t << " s";
        EXPECT_EQ(MarkerPixels(plot, x - 3).first, 0) << "only there";
        EXPECT_GT(all, column + 40) << "its label";
      }
      // Zoomed off them: none drawn.
      plot->SetTimeRange(1.3, 1.5);
      EXPECT_EQ(MarkerPixels(plot, 0).second, 0);
      plot->ShowWhole();
    }
  }
}

// --follow-newest: the newest log of the folder, followed; a newer one is
// shown as soon as it appears (one that cannot be opened yet, a Raw log
// before its record, once it can); a folder without a log waits for one.
TEST(ViewerWindowTest, FollowingTheNewestLogOfAFolderMovesOnToEachNewerLog) {
  const platform::TempFolder fresh = FreshDir();
  const fs::path& dir = fresh.path();
  const std::vector<uint32_t> words = SampleWords({8, 1, 0}, 0, 7680 * 3);
  Window w;
  OpenOptions o;
  o.newest_in = dir.string();
  o.follow = true;
  ASSERT_TRUE(w.window.Open(o));
  EXPECT_EQ(w.window.Source(), nullptr);
  EXPECT_EQ(w.said, std::vector<std::string>{"no log in \"" + dir.string() +
                                             "\" yet: the newest one is shown as soon as one appears"});

  const auto now = fs::file_time_type::clock::now();
  const fs::path older = dir / "20261216_101500 100000 Hz @ 1 All.csv";
  const fs::path newer = dir / "20261216_101600 100000 Hz @ 1 Raw.bin";
  {
    SampleLogWriter writer(older.string(), logging::kFormatAllChannels, DefaultRun(logging::kFormatAllChannels), true);
    writer.Append(words.data(), words.size());
  }
  fs::last_write_time(older, now - std::chrono::seconds(5));
  ASSERT_TRUE(WaitUntil([&] { return w.window.Source() != nullptr; }));
  EXPECT_EQ(w.window.Source()->Path(), older.string());
  EXPECT_TRUE(w.window.Following());
  EXPECT_TRUE(w.window.MessageText().isEmpty()) << w.window.MessageText().toStdString();

  // A Raw log without its record yet: not shown, nothing said, until its
  // record is there.
  {
    std::ofstream raw(newer, std::ios::binary);
    raw.write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(words.size() * 4));
  }
  for (int i = 0; i < 4; ++i) w.window.Poll();
  EXPECT_EQ(w.window.Source()->Path(), older.string());
  const size_t said = w.said.size();
  logging::RunRecord record(DefaultRun(logging::kFormatRaw));
  ASSERT_EQ(record.LogCreated(newer.string()), "");
  ASSERT_TRUE(WaitUntil([&] { return w.window.Source()->Path() == newer.string(); }));
  EXPECT_EQ(w.window.Source()->GetSummary().Scans(), 7680u * 3 / 8);
  EXPECT_EQ(w.said.size(), said) << w.said.back();
  EXPECT_EQ(w.window.windowTitle(), "logview - " + QString::fromStdString(newer.filename().string()));

  // Follow unticked: the log shown stays.
  w.window.SetFollow(false);
  const fs::path newest = dir / "20261216_101700 100000 Hz @ 1 Single.csv";
  {
    SampleLogWriter writer(newest.string(), logging::kFormatSingleSample, DefaultRun(logging::kFormatSingleSample), true);
    writer.Append(words.data(), 7680);
  }
  fs::last_write_time(newest, now + std::chrono::seconds(5));
  for (int i = 0; i < 3; ++i) w.window.Poll();
  EXPECT_EQ(w.window.Source()->Path(), newer.string());
  w.window.SetFollow(true);
  ASSERT_TRUE(WaitUntil([&] { return w.window.Source()->Path() == newest.string(); }));
  EXPECT_TRUE(w.window.Following());

  // A folder that is not one: said, and the window shows nothing.
  Window bad;
  o.newest_in = (dir / "gone").string();
  EXPECT_FALSE(bad.window.Open(o));
  EXPECT_EQ(bad.said, std::vector<std::string>{"cannot follow the newest log in \"" + o.newest_in + "\": no such folder"});
}

}  // namespace
}  // namespace logview
