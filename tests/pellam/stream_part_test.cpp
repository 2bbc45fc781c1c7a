/*
 * Tests of the multipart framing: a part is the "frame" boundary line, a JPEG type, its length and
 * a blank line, then the picture and a CRLF tail.
 */
#include "pellam/stream_part.h"

#include <gtest/gtest.h>

using namespace ulmar;
using namespace ulmar::pellam;

TEST(Parts, HeadOfAPart) {
  EXPECT_EQ(partHead(1826), "--frame\r\nContent-Type: image/jpeg\r\nContent-Length: 1826\r\n\r\n");
  EXPECT_EQ(partTail, "\r\n");
  EXPECT_EQ(streamResponseHead,
            "HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n"
            "Cache-Control: no-cache, no-store, must-revalidate\r\nConnection: close\r\n\r\n");
}

TEST(Parts, AWholePartIsHeadPictureAndTail) {
  const std::string jpeg = "\xFF\xD8 picture \xFF\xD9";
  const Bytes part = streamPart(Bytes::copyOf(jpeg));
  EXPECT_EQ(part.str(), partHead(jpeg.size()) + jpeg + std::string(partTail));
  // An empty picture still makes a whole part, with Content-Length 0.
  EXPECT_EQ(streamPart(Bytes()).str(), partHead(0) + std::string(partTail));
}
