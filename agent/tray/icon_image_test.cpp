/*
 * Checks the icon encoder byte by byte, then encoder and decoder against each other, then the
 * decoder's refusals. The images come from sample(), whose pixels tell their own position, so a
 * flipped row or swapped channel shows up as a wrong value.
 */
#include "agent/tray/icon_image.h"

#include <gtest/gtest.h>

namespace brevalt::tray {
namespace {

// Red is x, green is y, blue is their sum: pixel (3, 2) is 03 02 05 ff. Column 0 is transparent so
// that the mask has bits to set.
RgbaImage sample(int width, int height) {
    RgbaImage image;
    image.width = width;
    image.height = height;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            image.rgba.push_back(static_cast<std::uint8_t>(x));
            image.rgba.push_back(static_cast<std::uint8_t>(y));
            image.rgba.push_back(static_cast<std::uint8_t>(x + y));
            image.rgba.push_back(x == 0 ? 0 : 255);
        }
    }
    return image;
}

TEST(IconImageTest, TheFileLayoutOfA22PixelImage) {
    const std::vector<std::uint8_t> file = encodeIconFile(sample(22, 22));
    ASSERT_EQ(file.size(), 2086u);  // 6 + 16 + 40 + 22*22*4 + 22*4
    const std::vector<std::uint8_t> head = {0, 0, 1, 0, 1, 0, 22, 22, 0, 0, 1, 0, 32, 0};
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin(), file.begin() + 14), head);
    // Two bytes are enough, as 2064 is 0x0810.
    EXPECT_EQ(file[14] | file[15] << 8, 2086 - 22);  // the bitmap's size
    EXPECT_EQ(file[18], 22);                         // the bitmap's offset
    EXPECT_EQ(file[22], 40);                         // its header
    EXPECT_EQ(file[30], 44);                         // twice the height
    // The first bitmap row is the image's bottom row, as blue, green, red,
    // alpha: x 0 of row 21 is transparent.
    EXPECT_EQ(file[62], 21);
    // That pixel's alpha; its four bytes are 21, 21, 0, 0.
    EXPECT_EQ(file[65], 0);
    // The mask's first row (bottom row) marks x 0 only.
    const size_t mask = 62 + 22 * 22 * 4;
    EXPECT_EQ(file[mask], 0x80);
    EXPECT_EQ(file[mask + 1], 0);
}

TEST(IconImageTest, DecodingGivesBackWhatWasEncoded) {
    // 33 by 7 needs two mask words a row and is not square, so exchanged sides would be noticed.
    // The 1 by 1 image is a single transparent pixel.
    for (auto [width, height] : {std::pair{22, 22}, std::pair{1, 1}, std::pair{33, 7}}) {
        const RgbaImage image = sample(width, height);
        const auto decoded = decodeIconFile(encodeIconFile(image));
        ASSERT_TRUE(decoded.has_value()) << width << "x" << height;
        EXPECT_EQ(decoded->width, width);
        EXPECT_EQ(decoded->height, height);
        EXPECT_EQ(decoded->rgba, image.rgba);
    }
    EXPECT_EQ(decodeIconFile(encodeIconFile(sample(22, 22)))->pixel(3, 2), 0x030205ffu);
}

TEST(IconImageTest, FilesThatDoNotHoldWhatTheySayAreRefused) {
    // Most cases below change one field of this valid file, so that a single check has to refuse
    // it.
    const std::vector<std::uint8_t> good = encodeIconFile(sample(22, 22));
    std::vector<std::vector<std::uint8_t>> bad = {{}, {0, 0, 1, 0}};
    // 1864 bytes remain after offset 22, while the entry still states 2064.
    bad.emplace_back(good.begin(), good.end() - 200);  // cut
    auto wrongType = good;
    wrongType[2] = 2;  // a cursor file
    bad.push_back(wrongType);
    auto farOffset = good;
    farOffset[18] = 0xff;
    farOffset[19] = 0xff;
    bad.push_back(farOffset);
    auto bigSize = good;
    bigSize[14] = 0xff;
    bigSize[15] = 0xff;
    bad.push_back(bigSize);
    auto eightBit = good;
    eightBit[36] = 8;
    bad.push_back(eightBit);
    auto hugeWidth = good;
    // The second byte of the width, which becomes 0x7f16 = 32534 and exceeds 256.
    hugeWidth[27] = 0x7f;
    bad.push_back(hugeWidth);
    auto png = good;
    // The header's size field now reads 137 instead of 40; 0x89 is also the first byte of a PNG
    // file.
    png[22] = 0x89;
    bad.push_back(png);
    for (size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(decodeIconFile(bad[i])) << "case " << i;
}

}  // namespace
}  // namespace brevalt::tray
