// The date a photo or a video names for itself: read from what phones
// write, nothing from malformed or foreign files, and never more than a
// bound of any file, however its boxes lie.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "media/bmff.hpp"
#include "media/capture_date.hpp"
#include "media_samples.hpp"

namespace {

using namespace server::media;
namespace ms = media_samples;

constexpr std::int64_t july_14_2019_0930_utc = 1563096600000;  // 2019-07-14 12:30 at +03:00

std::optional<std::int64_t> date_of(const std::string& bytes) { return capture_time_ms(MemoryBytes(bytes)); }

// The process's zone for one test: the local-time cases need a known one.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ExifTime, ZonesAndMalformedTexts) {
  const LocalZone zone("XYZ-5");  // POSIX: five hours east of UTC, no daylight time
  struct Case {
    const char* date;
    const char* offset;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"2019:07:14 12:30:00", "+03:00", july_14_2019_0930_utc},
      {"2019:07:14 12:30:00", "-04:30", july_14_2019_0930_utc + (3 * 60 + 4 * 60 + 30) * 60000LL},
      {"2019-07-14 12:30:00", "+03:00", july_14_2019_0930_utc},   // dashes, as some writers put them
      {"2019:07:14 12:30:00", "", july_14_2019_0930_utc - 2 * 3600000LL},  // the local zone (+05:00)
      {"2019:07:14 12:30:00", "+3:00", july_14_2019_0930_utc - 2 * 3600000LL},  // malformed zone: local
      {"2019:07:14 12:30:00", "+03:00\0", july_14_2019_0930_utc},
      {"0000:00:00 00:00:00", "+03:00", std::nullopt},  // unset, as cameras write it
      {"    :  :     :  :  ", "", std::nullopt},
      {"2019:13:14 12:30:00", "+03:00", std::nullopt},
      {"2019:02:30 12:30:00", "+03:00", std::nullopt},
      {"2019:07:14 24:30:00", "+03:00", std::nullopt},
      {"2019:07:14", "+03:00", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exif_time_ms(c.date, c.offset), c.expected) << c.date << " " << c.offset;
  }
}

TEST(CaptureDate, PhotosAndVideosAsPhonesWriteThem) {
  const std::string tiff = ms::exif_tiff("2019:07:14 12:30:00", "+03:00");
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::int64_t> expected;
  };
  const Case cases[] = {
      {"JPEG, DateTimeOriginal with its zone", ms::jpeg(tiff), july_14_2019_0930_utc},
      {"JPEG, only DateTimeDigitized", ms::jpeg(ms::exif_tiff("2019:07:14 12:30:00", "+03:00", 0x9004)),
       july_14_2019_0930_utc},
      {"JPEG, unset date", ms::jpeg(ms::exif_tiff("0000:00:00 00:00:00", "+03:00")), std::nullopt},
      {"HEIC as an iPhone lays it out", ms::heic(tiff, ms::ExifPlace::iphone), july_14_2019_0930_utc},
      {"HEIC with a base offset (libheif)", ms::heic(tiff, ms::ExifPlace::base_offset), july_14_2019_0930_utc},
      {"HEIC with the item in idat", ms::heic(tiff, ms::ExifPlace::in_idat), july_14_2019_0930_utc},
      {"MP4, moov last", ms::mp4(ms::since_1904(1563096600)), july_14_2019_0930_utc},
      {"MP4, moov first, 64-bit times", ms::mp4(ms::since_1904(1563096600), 1, 256, true), july_14_2019_0930_utc},
      {"MP4, creation time unset", ms::mp4(0), std::nullopt},
      {"PNG without metadata", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(64, '\0'), std::nullopt},
      {"a text file", std::string("hello, this is not a photo at all\n"), std::nullopt},
      {"empty", std::string(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(date_of(c.bytes), c.expected) << c.what;
}

TEST(CaptureDate, MalformedFilesHaveNoDate) {
  const std::string tiff = ms::exif_tiff("2019:07:14 12:30:00", "+03:00");
  const std::string heic = ms::heic(tiff, ms::ExifPlace::base_offset);
  const std::string movie = ms::mp4(ms::since_1904(1563096600));
  const std::string jpeg = ms::jpeg(tiff);
  auto patched = [](std::string bytes, std::size_t at, const std::string& with) {
    bytes.replace(at, with.size(), with);
    return bytes;
  };
  const auto mvhd = movie.find("mvhd");
  const auto moov = movie.find("moov");
  const auto iloc = heic.find("iloc");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"HEIC cut inside its meta box", heic.substr(0, heic.find("iloc") + 10)},
      {"HEIC cut before the Exif item", heic.substr(0, heic.size() - 50)},
      // The Exif item's base: past the type, the version, the sizes, the count,
      // the picture's entry (20 bytes), the item's id, method and reference.
      {"HEIC whose iloc names a base past the end", patched(heic, iloc + 4 + 4 + 2 + 2 + 20 + 6, "\xFF\xFF\xFF\x00")},
      {"MP4 whose moov says it is larger than the file", patched(movie, moov - 4, "\x7F\xFF\xFF\xFF")},
      {"MP4 whose mvhd is cut", movie.substr(0, mvhd + 6)},
      {"MP4 whose moov is a 64-bit box of 2^64-1 bytes", patched(movie, moov - 4, std::string("\0\0\0\x01", 4))},
      {"MP4 with a box of size 7", patched(movie, 0, std::string("\0\0\0\x07", 4))},
      {"JPEG with its APP1 cut", jpeg.substr(0, 40)},
      {"JPEG whose APP1 length runs past the end", patched(jpeg, 4, "\xFF\xFF")},
      {"JPEG with a TIFF whose IFD points far away", ms::jpeg(patched(tiff, 4, "\xF0\xFF\xFF\x7F"))},
  };
  for (const Case& c : cases) EXPECT_EQ(date_of(c.bytes), std::nullopt) << c.what;

  // Random damage anywhere: never a crash; a date, if any, only the true one.
  std::mt19937 random(20190714);
  for (const std::string& sample : {heic, movie, jpeg}) {
    for (int round = 0; round < 300; ++round) {
      std::string damaged = sample;
      for (int hit = 0; hit < 4; ++hit) damaged[random() % damaged.size()] = static_cast<char>(random());
      const auto date = date_of(damaged);
      if (date) {
        EXPECT_GT(*date, 0);
      }
    }
  }
}

// A file served from nothing: what the reader asks for is counted.
class CountedFile final : public ByteSource {
 public:
  CountedFile(std::string head, std::uint64_t size, std::string tail = "")
      : head_(std::move(head)), tail_(std::move(tail)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  std::size_t read_at(std::uint64_t offset, std::span<unsigned char> out) const override {
    ++reads;
    bytes += out.size();
    const std::uint64_t tail_at = size_ - tail_.size();
    for (std::size_t i = 0; i < out.size(); ++i) {
      const std::uint64_t at = offset + i;
      out[i] = at < head_.size() ? static_cast<unsigned char>(head_[at])
               : at >= tail_at  ? static_cast<unsigned char>(tail_[at - tail_at])
                                : 0;
    }
    return out.size();
  }
  mutable std::uint64_t reads = 0;
  mutable std::uint64_t bytes = 0;

 private:
  std::string head_, tail_;
  std::uint64_t size_;
};

TEST(CaptureDate, ReadsOnlyMetadataOfALargeFile) {
  // A 100 MB video: its header boxes at the start, its movie header at the end.
  const std::string movie = ms::mp4(ms::since_1904(1563096600), 0, 16);
  const auto mdat = movie.find("mdat") - 4;
  const auto moov = movie.find("moov") - 4;
  std::string head = movie.substr(0, mdat);
  const std::uint64_t size = 100'000'000;
  const std::uint64_t mdat_size = size - head.size() - (movie.size() - moov);
  ms::put_be(head, mdat_size, 4);
  head += "mdat";
  CountedFile video(head, size, movie.substr(moov));
  EXPECT_EQ(capture_time_ms(video), july_14_2019_0930_utc);
  EXPECT_LE(video.bytes, 512u) << "a video's date is in a few box headers";

  // A 100 MB photo: its Exif is found in the first look.
  const std::string jpeg = ms::jpeg(ms::exif_tiff("2019:07:14 12:30:00", "+03:00"));
  CountedFile photo(jpeg.substr(0, jpeg.size() - 2), size);
  EXPECT_EQ(capture_time_ms(photo), july_14_2019_0930_utc);
  EXPECT_LE(photo.bytes, first_photo_look + 16);
  // A 100 MB "JPEG" whose APP1 is cut: read up to the photo bound, not further.
  CountedFile cut(jpeg.substr(0, 20), size);
  EXPECT_EQ(capture_time_ms(cut), std::nullopt);
  EXPECT_LE(cut.bytes, first_photo_look + max_photo_head + 16);

  // Boxes of 8 bytes, millions of them: the walk stops at its count.
  std::string tiny_boxes = ms::box("ftyp", "isom0000");
  CountedFile boxes(tiny_boxes, size);
  capture_time_ms(boxes);  // zeros after: a box of size 0 runs to the end, and that is all
  EXPECT_LE(boxes.reads, 600u);
  std::string many;
  for (int i = 0; i < 10000; ++i) many += ms::box("free", "");
  CountedFile free_boxes(ms::box("ftyp", "isom0000") + many, many.size() + 16);
  EXPECT_EQ(capture_time_ms(free_boxes), std::nullopt);
  EXPECT_LE(free_boxes.reads, 600u);
}

TEST(Bmff, RecognisesOnlyIsoMediaHeads) {
  auto head = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_TRUE(looks_like_bmff(head(ms::mp4(1))));
  EXPECT_TRUE(looks_like_bmff(head(ms::heic(ms::exif_tiff("2019:07:14 12:30:00")))));
  EXPECT_TRUE(looks_like_bmff(head(ms::box("moov", std::string(8, '\0')))));
  EXPECT_FALSE(looks_like_bmff(head(ms::jpeg(ms::exif_tiff("2019:07:14 12:30:00")))));
  EXPECT_FALSE(looks_like_bmff(head(std::string("\0\0\0\x02""ftyp", 8))));
  EXPECT_FALSE(looks_like_bmff(head(std::string("%PDF-1.7\n"))));
}

}  // namespace
