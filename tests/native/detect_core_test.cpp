// Detection without Python: the time window, input tensors, output decoding with suppression,
// masks, label counts, the class-name table of model metadata, and the crop files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tarvik/core/errors.hpp"
#include "tarvik/video/detection/class_names.hpp"
#include "tarvik/video/detection/crop_files.hpp"
#include "tarvik/video/detection/detect_core.hpp"
#include "tarvik/video/runtime/detect_ops.hpp"

namespace d = tarvik::video::detect;
namespace crops = tarvik::video::crops;
using tarvik::video::StridedImage;

namespace {

StridedImage view(const cv::Mat& m) {
  // The view borrows the Mat's pixels, so the Mat must outlive it; a temporary Mat lasts until the
  // end of the call it is passed to. step[0] is the distance between rows in bytes, which for a
  // part of a bigger image is more than cols * channels.
  return StridedImage{m.rows, m.cols, m.channels(), m.data, m.step[0]};
}

// Goes through the accessor on each call, so the tests hold no reference of their own.
tarvik::video::DetectionOps& ops() { return tarvik::video::detect_ops(); }

// The decoders take suppression as an argument; this adapter hands them the one from ops(). The
// generic parameters let it accept whatever box and score containers d::Suppress passes.
const d::Suppress suppress = [](const auto& boxes, const auto& scores, float score_threshold, float iou_threshold) {
  return ops().suppress(boxes, scores, score_threshold, iou_threshold);
};

// Channels-first output of candidates (cx, cy, w, h, scores...).
std::vector<float> output(const std::vector<std::vector<float>>& rows, std::size_t n = 0) {
  // The first row sets the channel count for the whole tensor, so rows must not be empty and the
  // others need at least as many values.
  const std::size_t channels = rows.at(0).size();
  // A larger n adds candidates that are all zero, as a model output has many slots that hold
  // nothing. n is also the distance between channels: value c of candidate j sits at c * n + j.
  n = std::max(n, rows.size());
  std::vector<float> out(channels * n, 0.0f);
  for (std::size_t j = 0; j < rows.size(); ++j)
    for (std::size_t c = 0; c < channels; ++c) out[c * n + j] = rows[j][c];
  return out;
}

// A fresh folder for one test, removed with its contents when the object goes out of scope, also
// when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
    // array and not a string literal.
    char tmpl[] = "/tmp/detect_test_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  // rm -rf removes a symbolic link itself and does not follow it, so a link to another folder
  // leaves that folder's files alone.
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

bool exists(const std::string& p) {
  // lstat looks at the link and not its target, so a dangling link still counts as existing.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::string read_file(const std::string& p) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// --- TimeWindow ----------------------------------------------------------------------------

TEST(TimeWindow, KeepsTheLastSamplesAndAverages) {
  d::TimeWindow w;
  // An empty window has mean 0 instead of dividing by zero.
  EXPECT_EQ(w.mean_ms(), 0.0);
  w.record(0.25);
  w.record(0.5);
  // Samples are recorded in seconds and averaged in milliseconds: (0.25 + 0.5) / 2 = 0.375 s = 375
  // ms.
  EXPECT_DOUBLE_EQ(w.mean_ms(), 375.0);
  // With the two samples above, 152 are recorded in all. The window holds 100, so 0.25, 0.5 and 0
  // to 49 drop out and 50 to 149 remain, oldest first.
  for (int i = 0; i < 150; ++i) w.record(i);
  auto s = w.samples();
  ASSERT_EQ(s.size(), 100u);
  EXPECT_EQ(s.front(), 50.0);
  EXPECT_EQ(s.back(), 149.0);
  w.set_limit(3);
  w.record(7);  // one sample goes per recording, not down to the limit at once
  EXPECT_EQ(w.samples().size(), 100u);
}

// The test takes no lock around the window, so recording and reading at the same time relies on
// the window's own synchronisation.
TEST(TimeWindow, RecordsAndReadsFromSeveralThreads) {
  d::TimeWindow w;
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) w.record(0.001);
  });
  double last = 0;
  for (int i = 0; i < 20000; ++i) {
    last = w.mean_ms();
    EXPECT_LE(w.samples().size(), 100u);
  }
  // The join comes before the final mean, so the window is then full of 0.001 s samples and the
  // mean is 1 ms; the tolerance covers rounding in the sum.
  writer.join();
  EXPECT_NEAR(w.mean_ms(), 1.0, 1e-9);
  EXPECT_GE(last, 0.0);
}

// --- input tensors -------------------------------------------------------------------------

TEST(InputTensor, SameSizeIsPlanarRgbOverTwoHundredFiftyFive) {
  cv::Mat img(2, 3, CV_8UC3);
  // Each channel follows its own formula, so swapped channels, rows or columns would show up in
  // the comparison.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) img.at<cv::Vec3b>(y, x) = cv::Vec3b(10 * x, 100 + y, 255 - x);  // B, G, R
  std::vector<float> t(3 * 6);
  ops().stretch_to_tensor(view(img), 3, 2, t.data());
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // A plane has 2 * 3 = 6 values, so R starts at 0, G at 6 and B at 12. For y = 1, x = 2, i is
      // 5: t[5] is 253/255, t[11] is 101/255 and t[17] is 20/255.
      int i = y * 3 + x;
      EXPECT_EQ(t[i], static_cast<float>(255 - x) / 255.0f);
      EXPECT_EQ(t[6 + i], static_cast<float>(100 + y) / 255.0f);
      EXPECT_EQ(t[12 + i], static_cast<float>(10 * x) / 255.0f);
    }
}

TEST(InputTensor, StretchResizesBilinearly) {
  cv::Mat img(48, 64, CV_8UC3);
  cv::randu(img, 0, 256);
  cv::Mat resized;
  cv::resize(img, resized, cv::Size(40, 30));
  std::vector<float> t(3 * 40 * 30);
  ops().stretch_to_tensor(view(img), 40, 30, t.data());
  // The first value is red of the top left pixel. The index below is 2 * 1200 + 1199 = 3599, the
  // last value of the tensor: blue of the bottom right pixel, with 40 * 30 = 1200 values per
  // plane.
  EXPECT_EQ(t[0], resized.at<cv::Vec3b>(0, 0)[2] / 255.0f);
  EXPECT_EQ(t[2 * 1200 + 29 * 40 + 39], resized.at<cv::Vec3b>(29, 39)[0] / 255.0f);
  // An image without three channels and a target with a zero side are refused with an exception.
  EXPECT_THROW(ops().stretch_to_tensor(view(cv::Mat(4, 4, CV_8UC1)), 4, 4, t.data()), tarvik::ValueError);
  EXPECT_THROW(ops().stretch_to_tensor(view(img), 0, 4, t.data()), tarvik::ValueError);
  // A view of part of a bigger image (rows apart) reads the same as its copy.
  cv::Mat part = img(cv::Rect(3, 2, 40, 30));
  // The part keeps the big image's row distance of 64 * 3 = 192 bytes, while its clone is packed
  // at 40 * 3 = 120. Code that assumed packed rows would give different tensors.
  std::vector<float> a(3 * 40 * 30), b(3 * 40 * 30);
  ops().stretch_to_tensor(view(part), 40, 30, a.data());
  ops().stretch_to_tensor(view(part.clone()), 40, 30, b.data());
  EXPECT_EQ(a, b);
}

TEST(InputTensor, LetterboxCentresAndPads) {
  cv::Mat img(240, 320, CV_8UC3, cv::Scalar(0, 0, 255));
  std::vector<float> t(3 * 640 * 640);
  // The smaller of 640/320 = 2 and 640/240 = 2.67 is the gain, so the picture becomes 640 x 480.
  // The 160 rows left over are split into 80 above and 80 below.
  tarvik::video::Letterbox lb = ops().letterbox_to_tensor(view(img), 640, 640, t.data());
  EXPECT_EQ(lb.new_w, 640);
  EXPECT_EQ(lb.new_h, 480);
  EXPECT_EQ(lb.left, 0);
  EXPECT_EQ(lb.top, 80);
  EXPECT_DOUBLE_EQ(lb.gain_x, 2.0);
  // Mapping back takes off the padding and then divides by the gain: (80 - 80) / 2 = 0 for y, and
  // (640 - 0) / 2 = 320 for x.
  EXPECT_DOUBLE_EQ(lb.to_orig_y(80), 0.0);
  EXPECT_DOUBLE_EQ(lb.to_orig_x(640), 320.0);
  const float grey = 114.0f / 255.0f;
  EXPECT_EQ(t[79 * 640 + 5], grey);       // padding, R plane
  EXPECT_EQ(t[80 * 640 + 5], 1.0f);       // picture: red
  // 409600 is 640 * 640, the start of the G plane. Row 300 lies within picture rows 80 to 559, so
  // it holds the 0 of pure red and not the grey.
  EXPECT_EQ(t[409600 + 300 * 640], 0.0f);  // G plane in the picture
  EXPECT_EQ(t[560 * 640 + 5], grey);
  // Here the height decides: 64/100 = 0.64 turns 50 x 100 into 32 x 64, leaving (64 - 32) / 2 = 16
  // columns on the left. The larger buffer from above is reused.
  tarvik::video::Letterbox tall = ops().letterbox_to_tensor(view(cv::Mat(100, 50, CV_8UC3, cv::Scalar::all(0))), 64, 64, t.data());
  EXPECT_EQ(tall.new_w, 32);
  EXPECT_EQ(tall.left, 16);
  EXPECT_EQ(tall.top, 0);
}

// --- decoding ------------------------------------------------------------------------------

TEST(DecodeStretched, ScoresTiesThresholdsAndScaling) {
  auto out = output({{320, 320, 100, 50, 0.3f, 0.3f},  // tie: class 0
                     {10, 10, 4, 4, NAN, 0.9f},        // NaN score: dropped
                     {600, 600, 10, 10, 0.0f, 0.2f},   // below
                     {100, 100, 10, 10, 0.25f, 0.0f}}, 8);  // equal: passes the filter, not the suppression
  // Six channels are four box values and two class scores; four of the eight candidates are zero
  // filler. The factors are 1280/640 = 2 across and 720/640 = 1.125 down. The first box spans x
  // 270 to 370 and y 295 to 345, which gives 540 to 740 and 331.875 to 388.125.
  auto boxes = d::decode_stretched<float>(out.data(), 6, 8, 640, 640, 1280, 720, 0.25, 0.45, suppress);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].class_id, 0);
  EXPECT_DOUBLE_EQ(boxes[0].x1, 540.0);
  EXPECT_DOUBLE_EQ(boxes[0].y1, 331.875);
  EXPECT_DOUBLE_EQ(boxes[0].x2, 740.0);
  EXPECT_DOUBLE_EQ(boxes[0].y2, 388.125);
  EXPECT_FLOAT_EQ(static_cast<float>(boxes[0].confidence), 0.3f);
  // No candidate above the threshold is a normal result, an empty list and not an error.
  EXPECT_TRUE(d::decode_stretched<float>(out.data(), 6, 8, 640, 640, 640, 640, 0.95, 0.45, suppress).empty());
  // Four channels leave no room for a class score, so the shape is refused; so is a negative score
  // threshold below.
  EXPECT_THROW(d::decode_stretched<float>(out.data(), 4, 8, 640, 640, 640, 640, 0.2, 0.45, suppress), tarvik::ValueError);
  EXPECT_THROW(d::decode_stretched<float>(out.data(), 6, 8, 640, 640, 640, 640, -1.0, 0.45, suppress), tarvik::ValueError);
}

TEST(DecodeStretched, DoubleOutputs) {
  std::vector<double> out = {5, 6, 2, 2, 0.5};  // one candidate, one class
  auto boxes = d::decode_stretched<double>(out.data(), 5, 1, 10, 10, 20, 20, 0.4, 0.5, suppress);
  ASSERT_EQ(boxes.size(), 1u);
  // The factor is 20/10 = 2 on both axes: x1 = (5 - 1) * 2 = 8 and y2 = (6 + 1) * 2 = 14.
  EXPECT_DOUBLE_EQ(boxes[0].x1, 8.0);
  EXPECT_DOUBLE_EQ(boxes[0].y2, 14.0);
}

TEST(DecodeYolo, SuppressionPerClassFilterCapAndClipping) {
  auto out = output({{100, 100, 50, 50, 0.9f, 0, 0},
                     {105, 100, 50, 50, 0.8f, 0, 0},   // same class, overlapping: suppressed
                     {100, 105, 50, 50, 0, 0.7f, 0},   // other class: kept
                     {630, 10, 40, 40, 0, 0, 0.6f}},   // reaches past the corner: clipped
                    10);
  tarvik::video::Letterbox lb;
  // Input and picture have one size and the other fields keep their defaults, so boxes come out in
  // the coordinates they went in with.
  lb.in_w = lb.in_h = lb.orig_w = lb.orig_h = lb.new_w = lb.new_h = 640;
  d::YoloDecodeOptions o;
  // The thresholds stay at their defaults, and the counts below depend on them. The first two
  // boxes share 45 * 50 = 2250 of 2750 square pixels, an overlap of about 0.82.
  o.classes = 3;
  auto boxes = d::decode_yolo(out.data(), 7, 10, lb, o, suppress);
  // Three boxes remain, highest score first: 0.9, 0.7, 0.6. The last spans x 610 to 650 and y -10
  // to 30 before clipping; anchor is the candidate's index in the output.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].anchor, 0u);
  EXPECT_EQ(boxes[1].class_id, 1);
  EXPECT_DOUBLE_EQ(boxes[2].x2, 640.0);
  EXPECT_DOUBLE_EQ(boxes[2].y1, 0.0);
  std::vector<int> only = {2};
  // The options hold a pointer to the list, so the list must live through the decode call. Null
  // means no filter.
  o.class_filter = &only;
  ASSERT_EQ(d::decode_yolo(out.data(), 7, 10, lb, o, suppress).size(), 1u);
  o.class_filter = nullptr;
  o.max_detections = 2;
  EXPECT_EQ(d::decode_yolo(out.data(), 7, 10, lb, o, suppress).size(), 2u);
  // Four classes would need 4 + 4 = 8 channels, but the output has 7.
  o.classes = 4;
  EXPECT_THROW(d::decode_yolo(out.data(), 7, 10, lb, o, suppress), tarvik::ValueError);
}

TEST(YoloMasks, CoefficientsTimesPrototypesInsideTheBox) {
  // 8 x 8 picture, input the same, prototypes 2 x 2 (stride 4), one coefficient.
  tarvik::video::Letterbox lb;
  lb.in_w = lb.in_h = lb.orig_w = lb.orig_h = lb.new_w = lb.new_h = 8;
  auto out = output({{4, 4, 8, 8, 0.9f, 1.0f}});
  std::vector<float> protos = {-1, 1, -1, 1};  // right column positive
  // The final 0 is the anchor, by which the mask code finds this box's coefficient in the raw
  // output.
  std::vector<d::YoloBox> boxes = {{0, 0, 6, 8, 0.9f, 0, 0}};
  std::vector<std::uint8_t> mask(64, 0);
  d::yolo_masks(out.data(), 6, 1, 1, protos.data(), 1, 2, 2, lb, boxes, mask.data());
  // The coefficient 1.0 keeps the signs of the prototypes, so the right half, x 4 to 7, is
  // positive. The box ends before x = 6, which leaves columns 4 and 5.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(mask[y * 8 + x], (x >= 4 && x < 6) ? 1 : 0) << x << "," << y;
  // Two prototypes would need 4 + 1 + 2 = 7 channels and the output has 6, so the mismatch is
  // refused.
  EXPECT_THROW(d::yolo_masks(out.data(), 6, 1, 1, protos.data(), 2, 2, 2, lb, boxes, mask.data()), tarvik::ValueError);
}

// --- counts --------------------------------------------------------------------------------

TEST(LabelCounts, OrderedByCountThenFirstSeen) {
  d::LabelCounts c;
  EXPECT_EQ(c.summary(0, 0), "Total frames with detections: 0\nTotal detections: 0\nCounts by class:");
  // car comes 5 times, person and dog 3 times each; person is listed before dog because it was
  // seen first. The two totals in the summary are the caller's arguments, not sums made from the
  // counts.
  for (const char* l : {"person", "car", "dog", "car", "person", "car", "dog", "person", "car", "car", "dog"}) c.add(l);
  EXPECT_EQ(c.summary(4, 11),
            "Total frames with detections: 4\nTotal detections: 11\nCounts by class:\n  car: 5\n  person: 3\n  dog: 3");
  // Clearing also forgets the order of first sight, so b leads its tie with a although it sorts
  // later.
  c.clear();
  c.add("b");
  c.add("a");
  EXPECT_EQ(c.items().front().first, "b");
}

// --- class-name tables ---------------------------------------------------------------------

TEST(ClassNames, MappingsListsAndEscapes) {
  using tarvik::video::parse_class_names;
  auto n = parse_class_names("{0: 'person', 1: \"it's\", 7: 'a\\\\b\\'c\\n\\x41\\u00e9\\U0001F600\\101', '9': 'q',}");
  ASSERT_TRUE(n);
  ASSERT_EQ(n->size(), 4u);
  EXPECT_EQ((*n)[1].second, "it's");
  EXPECT_EQ((*n)[2].first, 7);
  // The literal is split before the final A because A is a hex digit and would otherwise be read
  // as part of \x80.
  EXPECT_EQ((*n)[2].second, "a\\b'c\nA\xc3\xa9\xf0\x9f\x98\x80" "A");
  EXPECT_EQ((*n)[3].first, 9);
  auto l = parse_class_names(" ['x', 'y'] ");
  ASSERT_TRUE(l);
  // A list has no keys of its own, so the position serves as the id.
  EXPECT_EQ((*l)[1], (std::pair<long long, std::string>{1, "y"}));
  auto dup = parse_class_names("{1: 'a', 0: 'b', 1: 'c'}");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->size(), 2u);
  // A repeated key keeps its first place and takes its last value: key 1 stays in front, now with
  // c.
  EXPECT_EQ((*dup)[0].second, "c");
  // An empty table is a valid result, unlike the empty text below, which gives no result.
  EXPECT_TRUE(parse_class_names("{}")->empty());
  // The text is parsed as data and never run, so an expression fails like other malformed input.
  // The 19-digit key is refused although it would fit in a long long; a lone surrogate, a raw line
  // break in a string and a cut-off \x escape fail too.
  for (const char* bad : {"", "{", "{0: person}", "{0: 'a' 1: 'b'}", "{-1: 'a'}", "{0: 'a'} x", "['a',,]",
                          "{0: '\\ud800'}", "{0: 'a\nb'}", "{1234567890123456789: 'a'}", "{0: 'unterminated}",
                          "__import__('os').system('x')", "{0: 'a\\x4'}"})
    EXPECT_FALSE(parse_class_names(bad)) << bad;
}

TEST(LabelCounts, PredictionLineCountsClassesInTheOrderTheyAppear) {
  auto box = [](int id) { return d::YoloBox{0, 0, 1, 1, 0.5f, id, 0}; };
  auto label = [](int id) { return id == 0 ? std::string("person") : std::to_string(id); };
  // Width comes first in the arguments but height first in the text. The unnamed class 2 has the
  // label "2", so "2 2" reads as two of class 2.
  EXPECT_EQ(d::prediction_line({box(2), box(0), box(2)}, 640, 480, 12.34, label), "480x640 2 2, 1 person, 12.3ms");
  EXPECT_EQ(d::prediction_line({}, 320, 320, 0.0, label), "320x320 (no detections), 0.0ms");
}

// --- crop files ----------------------------------------------------------------------------

TEST(CropFiles, LabelsBecomeSafeNamePieces) {
  EXPECT_EQ(crops::safe_label("person"), "person");
  // Slashes and pairs of dots become underscores, one per character: the six characters of
  // "../../" give six underscores.
  EXPECT_EQ(crops::safe_label("../../etc/passwd"), "______etc_passwd");
  // The explicit length keeps the zero byte in the string; without it the text would end after the
  // a.
  EXPECT_EQ(crops::safe_label(std::string("a\0b\\c", 5)), "a_b_c");
  // Dots are replaced in pairs from the left, so the third one has no partner and stays.
  EXPECT_EQ(crops::safe_label("..."), "__.");
  EXPECT_EQ(crops::safe_label("a.b"), "a.b");
}

TEST(CropFiles, PathsStayInsideTheFolder) {
  EXPECT_EQ(crops::crop_path("detections", "a.jpg"), "detections/a.jpg");
  EXPECT_EQ(crops::crop_path("out/", "a.jpg"), "out/a.jpg");
  EXPECT_EQ(crops::crop_path("", "a.jpg"), "a.jpg");
  // An accepted name is joined as written, not normalised. Its depth goes 1, 0, 1, 1 and never
  // drops below the folder.
  EXPECT_EQ(crops::crop_path("d", "sub/../x/./a.jpg"), "d/sub/../x/./a.jpg");
  // x/../../a.jpg goes one level down and two up, so it ends above the folder and is refused.
  for (const char* bad : {"/etc/a.jpg", "../a.jpg", "x/../../a.jpg", ".."})
    EXPECT_THROW(crops::crop_path("d", bad), tarvik::ValueError) << bad;
  // File system calls would stop at the zero byte and see a different name than the one checked.
  EXPECT_THROW(crops::crop_path("d", std::string("a\0.jpg", 6)), tarvik::ValueError);
}

// A box is clamped to the picture (nothing when no pixel is left) and its part of the image is a
// view at the box's corner with the image's own stride.
TEST(CropFiles, RegionsClampedToThePictureAndViewedInPlace) {
  struct Case {
    crops::Region box;
    std::optional<std::array<long long, 4>> clamped;
  };
  // Right and bottom edges are exclusive: in a 30 x 20 picture, 99, 99 becomes 30, 20. A box
  // starting at x = 30 is already past the last column, and one from 5 to 5 has no width.
  const Case cases[] = {{{-5, -5, 10, 8}, std::array<long long, 4>{0, 0, 10, 8}},
                        {{25, 15, 99, 99}, std::array<long long, 4>{25, 15, 30, 20}},
                        {{30, 0, 40, 5}, std::nullopt},
                        {{5, 5, 5, 9}, std::nullopt}};
  for (const Case& c : cases) {
    auto r = crops::clamp_region(c.box, 30, 20);
    ASSERT_EQ(r.has_value(), c.clamped.has_value()) << c.box.x1;
    if (r) {
      EXPECT_EQ((std::array<long long, 4>{r->x1, r->y1, r->x2, r->y2}), *c.clamped);
    }
  }
  std::vector<std::uint8_t> pixels(20 * 100);
  // A row has 30 * 3 = 90 bytes of pixels but the stride is 100, so an offset worked out from the
  // width would miss. The corner (2, 3) lies at 3 * 100 + 2 * 3 = 306.
  const tarvik::video::StridedImage image{20, 30, 3, pixels.data(), 100};
  const tarvik::video::StridedImage part = crops::sub_image(image, {2, 3, 12, 7});
  EXPECT_EQ(part.data, pixels.data() + 3 * 100 + 2 * 3);
  EXPECT_EQ(part.rows, 4);
  EXPECT_EQ(part.cols, 10);
  EXPECT_EQ(part.stride, 100u);
}

// One crop per class: a label is done once a crop of it is saved; files are kept in order.
TEST(CropFiles, SavedCropsKeepFilesAndTheLabelsDone) {
  for (bool one_per_class : {true, false}) {
    crops::SavedCrops saved(one_per_class);
    saved.add("d/a.jpg", "person");
    saved.add("d/b.jpg", "car");
    // Without the one-per-class rule labels are not remembered at all, so done stays false and
    // further crops of the class can follow; the files are listed in both modes.
    EXPECT_EQ(saved.done("person"), one_per_class);
    EXPECT_FALSE(saved.done("dog"));
    EXPECT_EQ(saved.files(), (std::vector<std::string>{"d/a.jpg", "d/b.jpg"}));
    EXPECT_EQ(saved.labels().size(), one_per_class ? 2u : 0u);
    // A reset drops the files and the labels together, so a class that was done can be saved
    // again.
    saved.reset();
    EXPECT_TRUE(saved.files().empty());
    EXPECT_FALSE(saved.done("person"));
  }
}

TEST(CropFiles, WritesWholeFilesOrNothing) {
  TempDir dir;
  cv::Mat img(20, 30, CV_8UC3);
  cv::randu(img, 0, 256);
  const std::string path = dir.path() + "/a.png";
  cv::Mat part = img(cv::Rect(5, 5, 10, 8));
  // The name given to encode_image serves to choose the format; the path of the file goes to
  // write_file. PNG is lossless, so the pixels read back must match exactly.
  ASSERT_TRUE(crops::write_file(path, ops().encode_image("a.png", view(part)), dir.path()));
  cv::Mat back = cv::imread(path, cv::IMREAD_UNCHANGED);
  ASSERT_EQ(back.size(), cv::Size(10, 8));
  EXPECT_EQ(cv::norm(back, part, cv::NORM_INF), 0.0);
  std::vector<std::uint8_t> expected;
  cv::imencode(".jpg", img, expected);
  // Equal bytes show that the encoder uses OpenCV's default JPEG settings.
  EXPECT_EQ(ops().encode_image("b.jpg", view(img)), expected);
  EXPECT_THROW(ops().encode_image("a.nope", view(img)), tarvik::ValueError);

  const std::vector<std::uint8_t> bytes = {1, 2, 3};
  // A missing folder is reported as false and is not created along the way.
  EXPECT_FALSE(crops::write_file(dir.path() + "/missing/a.png", bytes, dir.path()));
  EXPECT_FALSE(exists(dir.path() + "/missing"));
  // The folder given as the limit must exist as well, even though the file's own parent does.
  EXPECT_FALSE(crops::write_file(dir.path() + "/x.png", bytes, dir.path() + "/gone"));
  ASSERT_TRUE(crops::write_file(dir.path() + "/x.png", bytes, dir.path()));
  EXPECT_EQ(read_file(dir.path() + "/x.png"), std::string("\1\2\3"));

  // A link in the file's place is replaced; a link to a folder outside is refused.
  TempDir outside;
  const std::string victim = outside.path() + "/victim";
  { std::ofstream(victim) << "keep"; }
  ASSERT_EQ(::symlink(victim.c_str(), (dir.path() + "/l.png").c_str()), 0);
  ASSERT_TRUE(crops::write_file(dir.path() + "/l.png", bytes, dir.path()));
  // The link's target keeps its text because the new file takes the link's place instead of being
  // written through it.
  EXPECT_EQ(read_file(victim), "keep");
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir.path() + "/out").c_str()), 0);
  // The path text looks inside the folder, but its parent resolves through the link to somewhere
  // else. That throws, whereas the missing folders above return false.
  EXPECT_THROW(crops::write_file(dir.path() + "/out/a.png", bytes, dir.path()), tarvik::ValueError);
  EXPECT_FALSE(exists(outside.path() + "/a.png"));
}
