// One video encoder of the desktop module: the picture to fill (I420) and one access unit
// out per picture.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zvt::desktop::x11 {

struct Planes {
  uint8_t* data[3];
  int stride[3];
};

class Encoder {
 public:
  virtual ~Encoder() = default;
  // The picture the next encode reads.
  virtual Planes planes() = 0;
  // One Annex-B access unit in out (empty when the encoder held the picture back).
  virtual bool encode(bool idr, std::string& out, bool& key) = 0;
  virtual void setBitrate(int64_t bps) = 0;
};

// Nothing when the encoder does not open at that size.
std::unique_ptr<Encoder> OpenEncoder(bool hevc, int w, int h, int fps, int64_t bps);

}  // namespace zvt::desktop::x11
