// The test picture that the detection, motion and pipeline tests share: the set-up leaves out its
// faulty colour profile (libpng warns about it on every read) and must not change a pixel.
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

const std::string kPicture = ULMAR_SOURCE_DIR "/tests/fixtures/astronaut.png";

std::vector<std::string> chunkTypes(const std::string& bytes) {
  std::vector<std::string> types;
  for (size_t pos = 8; pos + 12 <= bytes.size();) {
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len = len << 8 | static_cast<unsigned char>(bytes[pos + i]);
    types.push_back(bytes.substr(pos + 4, 4));
    pos += 12 + size_t{len};
  }
  return types;
}

std::string sha256Hex(const unsigned char* data, size_t n) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data, n, md.data(), &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static const char digits[] = "0123456789abcdef";
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

TEST(Fixture, PictureHoldsNoColourProfile) {
  std::ifstream in(kPicture, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << kPicture << ": run scripts/fetch-fixtures";
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto types = chunkTypes(bytes);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.front(), "IHDR");
  EXPECT_EQ(types.back(), "IEND");
  for (const auto& t : types) EXPECT_NE(t, "iCCP");
}

TEST(Fixture, PictureDecodesToThePhotographsPixels) {
  cv::Mat m = cv::imread(kPicture, cv::IMREAD_COLOR);
  ASSERT_FALSE(m.empty()) << "missing " << kPicture << ": run scripts/fetch-fixtures";
  ASSERT_EQ(m.cols, 512);
  ASSERT_EQ(m.rows, 512);
  ASSERT_EQ(m.type(), CV_8UC3);
  ASSERT_TRUE(m.isContinuous());
  // Digest of the BGR pixels of python3-skimage's astronaut.png as the package ships it.
  EXPECT_EQ(sha256Hex(m.data, m.total() * m.elemSize()),
            "f22309ff463ef566bffd5a41b9d9867c5fd9490e9ced354b29d4194820da2033");
}

}  // namespace
