/*
 * Turns a model's JSON parameters into a runtime configuration, expands that into one entry per
 * network level, and refuses settings whose levels could not be built or would not fit together.
 * fromJSON() gathers values without judging their ranges. hdemucsLevels() derives widths, kernels
 * and row counts by carrying them from level to level; it divides by the stride, so checkLimits()
 * has to approve the plain values before calling it. checkLimits() then replays the rows through
 * encoder and decoder, and for hybrid models compares the frame counts of the two branches.
 */
#include "demucs/networks/hdemucs_config.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "demucs/api/demucs_error.h"
#include "demucs/layers/band_plan.h"
#include "demucs/layers/layer_error.h"

namespace demucs {

namespace {

using nlohmann::json;

constexpr int64_t intMax = std::numeric_limits<int>::max();

// A missing or non-array "multi_freqs" gives an empty list, which means no band splitting.
// Booleans count as 1 or 0 and other non-numeric entries are skipped: [0.25, "x", true] gives
// {0.25, 1}.
std::vector<float> splitRatios(const ModelConfig& p) {
  std::vector<float> out;
  if (!p.is_object()) return out;
  const auto it = p.find("multi_freqs");
  if (it == p.end() || !it->is_array()) return out;
  for (const json& v : *it) {
    if (v.is_boolean()) {
      out.push_back(v.get<bool>() ? 1.0f : 0.0f);
    } else if (v.is_number()) {
      out.push_back(ModelLoader::toSingle(v.get<double>()));
    }
  }
  return out;
}

[[noreturn]] void refuse(const std::string& text) {
  throw DemucsError::unsupportedModelBackend("HDemucs configuration: " + text);
}

// Streams the value, so that a NaN or infinity appears by name in the message.
template <class T>
std::string show(T v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

void atLeast(const char* key, int64_t value, int64_t minimum) {
  if (value < minimum) {
    refuse(std::string("\"") + key + "\" must be >= " + std::to_string(minimum) + ", got " + std::to_string(value));
  }
}

void finite(const char* key, float value) {
  if (!std::isfinite(value)) refuse(std::string("\"") + key + "\" must be finite, got " + show(value));
}

// groups must not be 0, or the remainder is undefined; checkLimits() tests norm_groups first. 96
// channels pass with 4 groups, while 50 leave a remainder of 2 and are refused.
void groupsDivide(int64_t channelCount, int64_t groups, const std::string& where) {
  if (channelCount % groups != 0) {
    refuse(where + " has " + std::to_string(channelCount) + " channels, not divisible by \"norm_groups\" " +
           std::to_string(groups));
  }
}

// Multiplies in 64 bits and then holds the result to the 32-bit range. The overflow test comes
// first, so out is compared only when it holds the true product.
int64_t grown(int64_t width, int64_t growth, int64_t level) {
  int64_t out = 0;
  if (__builtin_mul_overflow(width, growth, &out) || out > intMax) {
    refuse("the width after level " + std::to_string(level) + " (" + std::to_string(width) + " x \"growth\" " +
           std::to_string(growth) + ") passes 32 bits");
  }
  return out;
}

// Length of a time-form encoder's output: padded to a multiple of S, then the convolution;
// 0 when the padded input is shorter than the kernel.
int64_t timeEncoderLength(int64_t L, int64_t K, int64_t S, int64_t p) {
  // With K = 8, S = 4 and p = 2, a length of 10 is padded to 12 and gives (12 + 4 - 8) / 4 + 1 =
  // 3, which is 10 / 4 rounded up.
  if (L % S != 0) L += S - L % S;
  // A zero also stays zero through deeper levels, since the caller's p = K / 4 keeps 2p below K.
  if (L + 2 * p < K) return 0;
  return (L + 2 * p - K) / S + 1;
}

}  // namespace

// Starts from the struct's defaults and hands them to most getters as fallbacks. No range is
// checked here, so the result must pass checkLimits() before a network is built from it.
HDemucsRuntimeConfig HDemucsRuntimeConfig::fromJSON(const ModelConfig& config) {
  const ModelConfig& p = ModelLoader::parameterObject(config);
  HDemucsRuntimeConfig c;
  c.multiFreqs = splitRatios(p);
  c.sources = ModelLoader::sources(p);
  c.audioChannels = ModelLoader::intValue(p, "audio_channels", c.audioChannels);
  c.channels = ModelLoader::intValue(p, "channels", c.channels);
  // Has no fallback: when left empty, hdemucsLevels() starts the time branch at the width of
  // channels.
  c.channelsTime = ModelLoader::integralNumber(p, "channels_time");
  c.growth = ModelLoader::intValue(p, "growth", c.growth);
  c.nFFT = ModelLoader::intValue(p, "nfft", c.nFFT);
  c.wienerIters = ModelLoader::intValue(p, "wiener_iters", c.wienerIters);
  c.cac = ModelLoader::boolValue(p, "cac", c.cac);
  c.depth = ModelLoader::intValue(p, "depth", c.depth);
  c.rewrite = ModelLoader::boolValue(p, "rewrite", c.rewrite);
  c.hybrid = ModelLoader::boolValue(p, "hybrid", c.hybrid);
  c.hybridOld = ModelLoader::boolValue(p, "hybrid_old", c.hybridOld);
  c.multiFreqsDepth = ModelLoader::intValue(p, "multi_freqs_depth", c.multiFreqsDepth);
  c.freqEmb = ModelLoader::singleValue(p, "freq_emb", 0.2);
  c.embScale = ModelLoader::singleValue(p, "emb_scale", 10.0);
  c.embSmooth = ModelLoader::boolValue(p, "emb_smooth", c.embSmooth);
  c.kernelSize = ModelLoader::intValue(p, "kernel_size", c.kernelSize);
  c.timeStride = ModelLoader::intValue(p, "time_stride", c.timeStride);
  c.stride = ModelLoader::intValue(p, "stride", c.stride);
  c.context = ModelLoader::intValue(p, "context", c.context);
  c.contextEnc = ModelLoader::intValue(p, "context_enc", c.contextEnc);
  c.normStarts = ModelLoader::intValue(p, "norm_starts", c.normStarts);
  c.normGroups = ModelLoader::intValue(p, "norm_groups", c.normGroups);
  c.dconvMode = ModelLoader::intValue(p, "dconv_mode", c.dconvMode);
  c.dconvDepth = ModelLoader::intValue(p, "dconv_depth", c.dconvDepth);
  c.dconvComp = ModelLoader::singleValue(p, "dconv_comp", 4.0);
  c.dconvAttn = ModelLoader::intValue(p, "dconv_attn", c.dconvAttn);
  c.dconvLstm = ModelLoader::intValue(p, "dconv_lstm", c.dconvLstm);
  c.dconvInit = ModelLoader::singleValue(p, "dconv_init", 0.0001);
  c.samplerate = ModelLoader::intValue(p, "samplerate", c.samplerate);
  c.segment = ModelLoader::singleValue(p, "segment", 40.0);
  return c;
}

// Needs nonzero strides. With nfft 4096, kernel 8 and stride 4, freqs runs 2048, 512, 128, 32, 8:
// the fifth level is the last frequency level, and the levels after it work on time alone. Throws
// when a width outgrows 32 bits.
std::vector<HDemucsLevel> hdemucsLevels(const HDemucsRuntimeConfig& c) {
  const int64_t ac = c.audioChannels, S = static_cast<int64_t>(c.sources.size());
  int64_t chin = ac, chinZ = c.cac ? 2 * ac : ac;
  int64_t chout = c.channelsTime.value_or(c.channels), choutZ = c.channels;
  // freqs is the nominal count that decides each level's kind; rows follows the convolution
  // arithmetic. checkLimits() refuses configurations in which the two disagree in a way that
  // matters to the network.
  int64_t freqs = c.nFFT / 2;
  int64_t rows = c.nFFT / 2;
  std::vector<HDemucsLevel> levels;
  for (int64_t i = 0; i < c.depth; ++i) {
    HDemucsLevel L;
    L.index = i;
    L.freq = freqs > 1;
    // Time levels use a kernel of twice their stride; with time_stride 2 that is kernel 4, stride
    // 2 and padding 1, which halves an even length.
    L.kernel = L.freq ? c.kernelSize : 2 * c.timeStride;
    L.stride = L.freq ? c.stride : c.timeStride;
    L.lastFreq = L.freq && freqs <= c.kernelSize;
    if (L.lastFreq) {
      // A kernel as tall as the remaining rows, without padding, collapses them to one: 8 rows
      // give (8 - 8) / 4 + 1 = 1.
      L.kernel = freqs;
      // Both branches take the wider of the two widths, because their outputs are added at this
      // level.
      chout = choutZ = std::max(chout, choutZ);
    }
    L.padded = !L.lastFreq;
    L.pad = L.padded ? L.kernel / 4 : 0;
    L.norm = i >= c.normStarts;
    L.lstm = i >= c.dconvLstm;
    L.attn = i >= c.dconvAttn;
    L.multi = !c.multiFreqs.empty() && i < c.multiFreqsDepth;
    L.chinZ = chinZ;
    L.choutZ = choutZ;
    L.chin = chin;
    L.chout = chout;
    if (i == 0) {
      // The outermost decoder produces every source at once, so its output width replaces the
      // mixture's after L.chin and L.chinZ were recorded. Four stereo sources give decOut 8, and
      // decOutZ 16 with cac. The bound of intMax / 2 leaves room for that doubling.
      if (__builtin_mul_overflow(S, ac, &chin) || chin > intMax / 2) refuse("sources x audio channels is too large");
      chinZ = c.cac ? 2 * chin : chin;
    }
    // Below level 0 this is the encoder's own input width, so each decoder hands the next one the
    // width it expects.
    L.decOutZ = chinZ;
    L.decOut = chin;
    L.rowsIn = L.freq ? rows : std::max<int64_t>(rows, 1);
    // A kernel that does not fit gives 0 rows instead of a negative count, and checkLimits()
    // refuses the level later.
    L.rowsOut = L.freq ? (L.rowsIn + 2 * L.pad >= L.kernel ? (L.rowsIn + 2 * L.pad - L.kernel) / L.stride + 1 : 0)
                       : L.rowsIn;
    chin = chout;
    chinZ = choutZ;
    // Grown from the widths after any widening above, so once the two branches have met at equal
    // width they stay equal.
    chout = grown(chout, c.growth, i);
    choutZ = grown(choutZ, c.growth, i);
    // Strides below 2 leave the count unchanged. Once the rows fit within one kernel the count
    // drops to 1, which makes the next level a time level.
    if (freqs > 1 && c.kernelSize < freqs) {
      freqs /= c.stride < 2 ? 1 : c.stride;
    } else if (freqs >= 1) {
      freqs = 1;
    }
    L.freqsAfter = freqs;
    levels.push_back(L);
    rows = L.rowsOut;  // the multi-band levels' rows are set by checkLimits's band plan
  }
  return levels;
}

// The order matters: the simple bounds come first because the level table divides by the strides
// and loops over depth. The first violation throws, so one message is reported at a time.
void HDemucsRuntimeConfig::checkLimits() const {
  if (sources.empty()) refuse("\"sources\" is empty");
  atLeast("depth", depth, 1);
  atLeast("stride", stride, 1);
  atLeast("kernel_size", kernelSize, 1);
  atLeast("time_stride", timeStride, 1);
  atLeast("channels", channels, 1);
  if (channelsTime) atLeast("channels_time", *channelsTime, 1);
  atLeast("growth", growth, 1);
  atLeast("audio_channels", audioChannels, 1);
  atLeast("norm_groups", normGroups, 1);
  atLeast("samplerate", samplerate, 1);
  atLeast("context", context, 0);
  atLeast("context_enc", contextEnc, 0);
  // A hop of 1 (nfft below 8) leaves the padded transform one frame short of the kept range.
  atLeast("nfft", nFFT, 8);
  if (nFFT > intMax) refuse("\"nfft\" " + std::to_string(nFFT) + " is beyond 32 bits");
  // Half the 32-bit range, so that doubled values such as 2 * timeStride still fit.
  for (const auto& [key, v] : {std::pair{"kernel_size", kernelSize}, {"stride", stride},
                               {"time_stride", timeStride}, {"channels", channels}, {"growth", growth},
                               {"audio_channels", audioChannels}, {"norm_groups", normGroups}}) {
    if (v > intMax / 2) refuse(std::string("\"") + key + "\" " + std::to_string(v) + " is too large");
  }
  if (channelsTime && *channelsTime > intMax) refuse("\"channels_time\" is beyond 32 bits");
  // The largest context for which 2 * context + 1 still fits in 32 bits.
  if (contextEnc > (intMax - 1) / 2) refuse("\"context_enc\" " + std::to_string(contextEnc) + " is too large");
  if (context > (intMax - 1) / 2) refuse("\"context\" " + std::to_string(context) + " is too large");
  if (depth > 64) refuse("\"depth\" " + std::to_string(depth) + " is too large");
  finite("freq_emb", freqEmb);
  finite("emb_scale", embScale);
  finite("dconv_comp", dconvComp);
  finite("dconv_init", dconvInit);
  finite("segment", segment);
  for (float r : multiFreqs) finite("multi_freqs", r);

  // A local copy: the row counts corrected below serve these checks alone, and a later call to
  // hdemucsLevels() does not see them.
  std::vector<HDemucsLevel> levels = hdemucsLevels(*this);
  int64_t rows = nFFT / 2;
  for (HDemucsLevel& L : levels) {
    const std::string at = "level " + std::to_string(L.index);
    L.rowsIn = L.freq ? rows : L.rowsIn;
    if (L.multi) {
      // A time level has one row and the last frequency level must collapse to one, so neither has
      // rows to share out among bands.
      if (!L.freq || L.lastFreq) {
        refuse(at + " is " + (L.freq ? "the last frequency level" : "a time level") +
               " and cannot be split into \"multi_freqs\" bands (lower \"multi_freqs_depth\")");
      }
      try {
        int64_t out = 0;
        // The bands' outputs are joined, so their rows add up. The decoder's plan is then made
        // from that sum and must return the encoder's input rows, or the skip of the level above
        // would not match.
        for (const EncoderBand& b : encoderBands(multiFreqs, L.kernel, L.stride, L.rowsIn)) out += b.outputRows;
        int64_t back = 0;
        for (const DecoderBand& b : decoderBands(multiFreqs, L.kernel, L.stride, out)) back += b.outputRows;
        if (back != L.rowsIn) {
          refuse("the multi-band decoder of " + at + " gives " + std::to_string(back) + " rows for the encoder's " +
                 std::to_string(L.rowsIn) + " (\"multi_freqs\")");
        }
        L.rowsOut = out;
      } catch (const LayerError& e) {
        refuse(at + ": " + e.what() + " (\"multi_freqs\")");
      }
    } else if (L.freq) {
      if (L.rowsIn + 2 * L.pad < L.kernel) {
        refuse(at + " has " + std::to_string(L.rowsIn) + " frequency rows, fewer than its kernel " +
               std::to_string(L.kernel));
      }
      L.rowsOut = (L.rowsIn + 2 * L.pad - L.kernel) / L.stride + 1;
      // Replays the transposed convolution and the trimming of pad rows at both ends. For 2048
      // rows with kernel 8 and stride 4, 512 rows come out and 511 * 4 + 8 - 4 = 2048 return. With
      // 2046 rows, 511 come out but 2044 return, so the configuration is refused.
      int64_t back = (L.rowsOut - 1) * L.stride + L.kernel;
      if (L.pad > 0) back = std::max(L.pad, back - L.pad) - L.pad;
      if (back != L.rowsIn) {
        refuse("the spectral decoder of " + at + " gives " + std::to_string(back) + " frequency rows for the encoder's " +
               std::to_string(L.rowsIn) + " (\"kernel_size\" " + std::to_string(kernelSize) + ", \"stride\" " +
               std::to_string(stride) + ")");
      }
      // The time branch's output has no frequency axis to spread over, so the level where it is
      // added must end in one row.
      if (L.lastFreq && L.rowsOut != 1) {
        refuse(at + " is the last frequency level but leaves " + std::to_string(L.rowsOut) + " rows");
      }
    } else if (rows != 1) {
      refuse(at + " is a time level but receives " + std::to_string(rows) + " frequency rows (\"nfft\", \"stride\")");
    }
    rows = L.rowsOut;

    if (L.norm) {
      groupsDivide(L.choutZ, normGroups, "spectral encoder " + at);
      if (rewrite) groupsDivide(2 * L.choutZ, normGroups, "spectral encoder rewrite " + at);
      groupsDivide(L.decOutZ, normGroups, "spectral decoder " + at);
      groupsDivide(2 * L.choutZ, normGroups, "spectral decoder rewrite " + at);
      if (hybrid && L.freq) {
        groupsDivide(L.decOut, normGroups, "time decoder " + at);
        // The last frequency level's time pair is a bare convolution, so these widths meet no norm
        // there.
        if (!L.lastFreq) {
          groupsDivide(L.chout, normGroups, "time encoder " + at);
          if (rewrite) groupsDivide(2 * L.chout, normGroups, "time encoder rewrite " + at);
          groupsDivide(2 * L.chout, normGroups, "time decoder rewrite " + at);
        }
      }
    }
  }

  // The frequency embedding is added to level 0's output rows (the joined bands' with
  // multi-band levels), one embedding row each.
  if (freqEmb > 0.0f && levels.front().rowsOut > levels.front().freqsAfter) {
    // Only an excess is refused: forward() looks up indices 0 to rowsOut - 1, so with fewer rows
    // the remaining embedding rows go unread.
    refuse("the frequency embedding has " + std::to_string(levels.front().freqsAfter) + " rows but level 0 gives " +
           std::to_string(levels.front().rowsOut));
  }

  // The last frequency level adds the time branch's output to its own, frame by frame: for every
  // input length the time encoders must reach the spectral frame count ceil(T / hop). Both grow
  // by one per hop only when stride^levels equals the hop; within one period a mismatch shows.
  if (hybrid) {
    const auto last = std::find_if(levels.begin(), levels.end(), [](const HDemucsLevel& L) { return L.lastFreq; });
    // When depth ends before the rows collapse, no level joins the branches and there is nothing
    // to compare.
    if (last != levels.end()) {
      const int64_t hop = nFFT / 4, n = last->index + 1;
      int64_t reach = 1;
      bool over = false;
      // Computes stride to the power n, stopping at an overflow: stride 4 over 5 levels gives
      // 1024, the hop of nfft 4096.
      for (int64_t i = 0; i < n && !over; ++i) over = __builtin_mul_overflow(reach, stride, &reach);
      const std::string why = "the time branch does not meet the spectral frames at level " +
                              std::to_string(last->index) + " (\"stride\" " + std::to_string(stride) +
                              " over " + std::to_string(n) + " levels against the hop " + std::to_string(hop) + ")";
      if (over || reach != hop) refuse(why);
      // The step keeps the loop below 131072 lengths however large the hop is; a hop of 131072
      // tests every second length.
      const int64_t step = std::max<int64_t>(1, hop / 65536);  // every length up to a hop of 65536
      for (int64_t T = 1; T <= hop; T += step) {
        int64_t L = T;
        for (int64_t i = 0; i < n; ++i) L = timeEncoderLength(L, kernelSize, stride, kernelSize / 4);
        // For T within one hop the expected count is 1. With kernel 8 and stride 4 over 5 levels,
        // T = 1000 runs 250, 63, 16, 4, 1 and passes.
        if (L != (T + hop - 1) / hop) refuse(why + " for " + std::to_string(T) + " samples");
      }
    }
  }
}

}  // namespace demucs
