// The Python module: sound files as NumPy arrays, over the library's public
// C++ API. Decoding and encoding run with the GIL released.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tonepack/tonepack.hpp"

namespace py = pybind11;

namespace {

// The exception types, by status; Error (0) is the base of them all. Held
// for the process's life: they must not be let go after the interpreter.
PyObject* errors[TONEPACK_ERROR_STATE + 1];

// A failure of the library: its status and the lines it gave.
struct StatusError {
  tonepack::Status status;
  std::string message;
};

// Collects the library's lines for the message of an exception.
struct Lines {
  std::string text;
  static void Add(void* user, const char* line) {
    auto& l = *static_cast<Lines*>(user);
    if (!l.text.empty()) l.text += '\n';
    l.text += line;
  }
};

[[noreturn]] void Raise(tonepack::Status status, const Lines& lines) {
  throw StatusError{status, lines.text.empty() ? tonepack::StatusText(status) : lines.text};
}

void Check(tonepack::Status status, const Lines& lines) {
  if (status != tonepack::Status::kOk) Raise(status, lines);
}

// Where samples come from: a path, a bytes-like object (the file's
// content, in one contiguous run), or a binary file object (read whole).
// The bytes stay pinned while the source lives: a bytearray cannot be
// resized under a reader.
struct Source {
  std::optional<std::string> path;
  Py_buffer view{};
  bool viewed = false;
  const unsigned char* data = nullptr;
  size_t size = 0;
  std::string name = "memory";

  explicit Source(const py::object& source) {
    const py::module_ os = py::module_::import("os");
    if (py::isinstance<py::str>(source) || py::isinstance(source, os.attr("PathLike"))) {
      path = py::str(os.attr("fsdecode")(source)).cast<std::string>();
      return;
    }
    const py::object bytes = py::hasattr(source, "read") ? source.attr("read")() : source;
    if (py::hasattr(source, "name")) name = py::str(source.attr("name")).cast<std::string>();
    if (PyObject_GetBuffer(bytes.ptr(), &view, PyBUF_C_CONTIGUOUS) != 0) {
      PyErr_Clear();
      throw py::type_error("a source is a path, a contiguous bytes-like object or a binary file");
    }
    viewed = true;
    data = static_cast<const unsigned char*>(view.buf);
    size = static_cast<size_t>(view.len);
  }
  ~Source() { Release(); }
  // Lets the bytes go (with the GIL held).
  void Release() {
    if (viewed) PyBuffer_Release(&view);
    viewed = false;
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
};

tonepack::Type TypeOf(const py::object& type) {
  if (type.is_none()) return tonepack::Type::kAuto;
  const std::string t = py::str(type).cast<std::string>();
  if (t == "raw8") return tonepack::Type::kRaw8;
  if (t == "raw16") return tonepack::Type::kRaw16;
  if (t == "wav") return tonepack::Type::kWav;
  if (t == "acm") return tonepack::Type::kAcm;
  throw py::value_error("type should be None, 'raw8', 'raw16', 'wav' or 'acm', not '" + t + "'");
}

// The library's name of a type, in the module's lower case ('raw16').
std::string TypeName(int type) {
  std::string name = tonepack::TypeName(static_cast<tonepack::Type>(type));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// 'int16' or 'float32', however NumPy names them.
bool IsFloat(const py::object& dtype) {
  const py::dtype d = py::dtype::from_args(dtype);
  if (d.equal(py::dtype::of<int16_t>())) return false;
  if (d.equal(py::dtype::of<float>())) return true;
  throw py::value_error("dtype should be 'int16' or 'float32'");
}

// What a file holds, as its header and size tell.
struct Info {
  int64_t samples = 0;
  int64_t frames = 0;
  int channels = 1;
  uint32_t rate = 0;
  double duration = 0.0;
  std::string type;
  int sampleBits = 16;
  std::optional<int> levels;
  std::optional<int> subblocks;
};

Info InfoOf(const tonepack::Info& i) {
  Info info;
  info.samples = i.sample_count;
  info.channels = std::max(1, static_cast<int>(i.channels));
  info.frames = (info.samples + info.channels - 1) / info.channels;
  info.rate = i.rate;
  info.duration = i.rate > 0 ? static_cast<double>(info.frames) / i.rate : 0.0;
  info.type = TypeName(i.type);
  info.sampleBits = i.sample_bits;
  if (i.type == TONEPACK_TYPE_ACM) {
    info.levels = i.levels;
    info.subblocks = i.subblocks;
  }
  return info;
}

// A reader over a source, for reading or streaming.
class Reader {
 public:
  Reader(const py::object& source, const py::object& type) : source(source) {
    tonepack::Status s;
    if (this->source.path) {
      errno = 0;
      s = reader.OpenPath(this->source.path->c_str(), TypeOf(type), Lines::Add, &lines);
      // A file that cannot be opened at all is no type's: the system's reason.
      if (s == tonepack::Status::kOpen && lines.text.empty() && errno != 0) {
        lines.text = std::string("Error: ") + std::strerror(errno) + ": '" + *this->source.path + "'";
      }
    } else {
      s = reader.OpenMemory(this->source.data, this->source.size, this->source.name.c_str(),
                            TypeOf(type), Lines::Add, &lines);
    }
    Check(s, lines);
    info = InfoOf(reader.GetInfo());
  }

  const Info& GetInfo() const { return info; }

  // Each call takes the reader's lock once the GIL is let go, and lets it
  // go before taking the GIL again: two threads on one reader take turns.
  // The next frames (all that are left below 0) as an array of dtype:
  // (frames, channels), or 1-D for mono unless always_2d. A last frame cut
  // short by a sample count that is not a multiple of the channels is made
  // up with zeros.
  py::array Read(int64_t frames, const py::object& dtype, bool always2d) {
    Open();
    const bool floats = IsFloat(dtype);
    const int64_t at = position.load() / info.channels;
    const int64_t left = std::max<int64_t>(0, info.frames - at);
    const int64_t n = frames < 0 ? left : std::min(frames, left);
    std::vector<py::ssize_t> shape = {static_cast<py::ssize_t>(n)};
    if (info.channels > 1 || always2d) shape.push_back(info.channels);
    py::array out = floats ? py::array(py::dtype::of<float>(), shape)
                           : py::array(py::dtype::of<int16_t>(), shape);
    const size_t want = static_cast<size_t>(n) * static_cast<size_t>(info.channels);
    int64_t got;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(mutex);
      // What the reads leave, a last frame cut short among it, is zeros.
      if (floats) {
        auto* f = static_cast<float*>(out.mutable_data());
        got = reader.ReadFloat(f, want);
        if (got >= 0) std::fill(f + got, f + want, 0.0f);
      } else {
        auto* s = static_cast<int16_t*>(out.mutable_data());
        got = reader.Read(s, want);
        if (got >= 0) std::fill(s + got, s + want, int16_t{0});
      }
      position = reader.Tell();
    }
    if (got < 0) Raise(static_cast<tonepack::Status>(-got), lines);
    // Data that ends early (a cut headerless or WAV file) gives fewer frames.
    const int64_t whole = (got + info.channels - 1) / info.channels;
    if (whole < n) return out[py::slice(0, static_cast<py::ssize_t>(whole), 1)].cast<py::array>();
    return out;
  }

  void Seek(int64_t frame) {
    Open();
    if (frame < 0 || frame > info.frames) throw py::value_error("frame out of range");
    const int64_t sample = std::min(frame * info.channels, info.samples);
    tonepack::Status s;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(mutex);
      s = reader.Seek(sample);
      position = reader.Tell();
    }
    Check(s, lines);
  }

  int64_t Tell() {
    Open();
    return (position.load() + info.channels - 1) / info.channels;
  }

  // Lets the file and the source go.
  void Close() {
    if (closed) return;
    closed = true;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(mutex);
      reader = tonepack::Reader();
    }
    source.Release();
  }

 private:
  void Open() const {
    if (closed) throw StatusError{tonepack::Status::kState, "the reader is closed"};
  }

  Source source;
  Lines lines;
  tonepack::Reader reader;
  Info info;
  std::mutex mutex;
  std::atomic<int64_t> position{0};  // samples, as the reader's Tell
  bool closed = false;
};

struct Result {
  int64_t bytes = 0;
  int64_t clipped = 0;
  int largestClipped = 0;
  int levels = 0;
  int filterLength = 0;
  py::object data = py::none();  // the file, when written to none
};

// The encoder's keyword arguments, in their order.
struct Options {
  uint32_t rate = 22050;
  double budget = 50.0;
  bool lossless = false;
  int levels = 7;
  int subblocks = 16;
  std::string design = "D";
  std::optional<int> filterLength;
  std::optional<std::vector<double>> taps;
  bool highQuality = false;
  int threads = 0;
};

bool IsInt16(const py::array& data) { return data.dtype().equal(py::dtype::of<int16_t>()); }

py::array AsArray(const py::object& data) {
  return py::module_::import("numpy").attr("asarray")(data).cast<py::array>();
}

// Whether an encoding with these options reads its input twice (-hq under a
// budget, or a levels search), as the library decides.
bool ReadsTwice(const Options& o) { return o.highQuality && (o.levels == -1 || !o.lossless); }

// An encoder to a path, a binary file object or memory, of samples (-1:
// not known). One that reads its input twice takes it from a reader over
// the whole array (WriteArray), else the samples are held until Close.
class Encoder {
 public:
  Encoder(const py::object& dest, const Options& o, int channels, int64_t samples, bool wholeArray)
      : dest(dest), taps(o.taps.value_or(std::vector<double>{})) {
    if (o.design.size() != 1) throw py::value_error("design should be 'D', 'O' or 'C'");
    options.levels = o.levels;
    options.subblocks = o.subblocks;
    options.percents = o.lossless ? -1.0 : o.budget;
    options.design = o.design[0];
    options.filter_length = o.filterLength.value_or(0);
    options.taps = taps.empty() ? nullptr : taps.data();
    options.tap_count = static_cast<int>(taps.size());
    options.high_quality = o.highQuality ? 1 : 0;
    options.threads = o.threads;
    options.channels = static_cast<uint32_t>(channels);
    options.rate = o.rate;
    options.sample_bits = 16;
    const bool held = samples < 0 || (ReadsTwice(o) && !wholeArray);
    const int64_t count = held ? TONEPACK_UNKNOWN_SAMPLE_COUNT : samples;
    const py::module_ os = py::module_::import("os");
    tonepack::Status s;
    if (py::isinstance<py::str>(dest) || py::isinstance(dest, os.attr("PathLike"))) {
      const std::string path = py::str(os.attr("fsdecode")(dest)).cast<std::string>();
      s = encoder.OpenPath(path.c_str(), count, options, Lines::Add, &lines);
    } else {
      s = encoder.OpenMemory(count, options, Lines::Add, &lines);
      toMemory = true;
    }
    Check(s, lines);
  }

  // Samples as int16, or floats rounded and clipped to 16 bits: an array,
  // or what NumPy makes one of.
  void Write(const py::object& samplesLike) {
    const py::array data = AsArray(samplesLike);
    if (finished) throw StatusError{tonepack::Status::kState, "the encoder is closed"};
    tonepack::Status s;
    if (IsInt16(data)) {
      const auto samples = py::array_t<int16_t, py::array::c_style | py::array::forcecast>(data);
      const py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(mutex);
      s = encoder.Write(samples.data(), static_cast<size_t>(samples.size()));
    } else if (data.dtype().kind() == 'f') {
      const auto samples = py::array_t<float, py::array::c_style | py::array::forcecast>(data);
      const py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(mutex);
      s = encoder.WriteFloat(samples.data(), static_cast<size_t>(samples.size()));
    } else {
      throw py::type_error("samples should be int16 or float");
    }
    Check(s, lines);
  }

  // All the samples at once, through a reader over them, for an encoding
  // that reads them twice.
  void WriteArray(const py::object& samplesLike) {
    // Headerless 16-bit samples are little-endian, whatever the machine's
    // order: the array is taken in that order.
    const py::array samples = py::module_::import("numpy").attr("ascontiguousarray")(
        AsArray(samplesLike), "<i2");
    tonepack::Reader reader;
    Check(reader.OpenMemory(samples.data(), static_cast<size_t>(samples.size()) * 2, "samples",
                            tonepack::Type::kRaw16, Lines::Add, &lines),
          lines);
    tonepack::Status s;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(mutex);
      s = encoder.WriteReader(reader);
    }
    Check(s, lines);
  }

  // Finishes the file; the result figures.
  Result Close() {
    if (finished.exchange(true)) throw StatusError{tonepack::Status::kState, "the encoder is closed"};
    tonepack::EncoderResult r{};
    tonepack::Status s;
    {
      const py::gil_scoped_release unlocked;
      const std::lock_guard<std::mutex> turn(mutex);
      s = encoder.Finish(&r);
    }
    Check(s, lines);
    Result result;
    result.bytes = r.bytes;
    result.clipped = r.clipped;
    result.largestClipped = r.largest_clipped;
    result.levels = r.levels;
    result.filterLength = r.filter_length;
    if (toMemory) {
      const std::span<const std::byte> bytes = encoder.Memory();
      py::bytes file(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (dest.is_none()) {
        result.data = file;
      } else {
        dest.attr("write")(file);
      }
    }
    return result;
  }
  bool Finished() const { return finished; }

 private:
  py::object dest;
  std::vector<double> taps;
  tonepack::EncoderOptions options;
  Lines lines;
  tonepack::Encoder encoder;
  bool toMemory = false;
  std::atomic<bool> finished{false};
  std::mutex mutex;  // taken as the reader's is
};

// The samples of data, an array of int16 or floats: (frames, channels), or
// 1-D of one channel (or of channels interleaved, when channels is given).
int ChannelsOf(const py::array& data, std::optional<int> channels) {
  if (data.ndim() == 2) {
    const int c = static_cast<int>(data.shape(1));
    if (channels && *channels != c) throw py::value_error("channels does not match the array");
    return c;
  }
  if (data.ndim() != 1) throw py::value_error("data should be 1-D or 2-D (frames, channels)");
  return channels.value_or(1);
}

}  // namespace

PYBIND11_MODULE(_tonepack, m) {
  m.doc() = "ACM sound files and the other files the tonepack tools read, as NumPy arrays.";
  // NumPy's C API is looked up once, here: looked up first on several
  // threads at once, it waits for the GIL held by another thread waiting
  // for it.
  py::module_::import("numpy");
  (void)py::array_t<int16_t>(0);

  PyObject* base = PyErr_NewExceptionWithDoc(
      "tonepack.Error", "A failure of the library; its text is the library's.", PyExc_Exception,
      nullptr);
  errors[0] = base;
  m.attr("Error") = py::handle(base);
  const struct {
    tonepack_status status;
    const char* name;
    PyObject* also;
  } kinds[] = {
      {TONEPACK_ERROR_ARGUMENT, "ArgumentError", PyExc_ValueError},
      {TONEPACK_ERROR_OPEN, "OpenError", PyExc_OSError},
      {TONEPACK_ERROR_FORMAT, "FormatError", nullptr},
      {TONEPACK_ERROR_MEMORY, "OutOfMemoryError", PyExc_MemoryError},
      {TONEPACK_ERROR_SEEK, "SeekError", PyExc_OSError},
      {TONEPACK_ERROR_WRITE, "WriteError", PyExc_OSError},
      {TONEPACK_ERROR_STATE, "StateError", nullptr},
  };
  for (const auto& k : kinds) {
    const std::string full = std::string("tonepack.") + k.name;
    const py::tuple bases = k.also != nullptr ? py::make_tuple(py::handle(base), py::handle(k.also))
                                              : py::make_tuple(py::handle(base));
    errors[k.status] = PyErr_NewException(full.c_str(), bases.ptr(), nullptr);
    m.attr(k.name) = py::handle(errors[k.status]);
  }
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const StatusError& e) {
      const int s = static_cast<int>(e.status);
      PyErr_SetString(s > 0 && s <= TONEPACK_ERROR_STATE ? errors[s] : errors[0], e.message.c_str());
    }
  });

  py::class_<Info>(m, "Info", "What a sound file holds.")
      .def_readonly("samples", &Info::samples, "Samples of all channels together.")
      .def_readonly("frames", &Info::frames, "Samples per channel (a last frame cut short counts).")
      .def_readonly("channels", &Info::channels)
      .def_readonly("rate", &Info::rate)
      .def_readonly("duration", &Info::duration, "Seconds: frames / rate.")
      .def_readonly("type", &Info::type, "'raw8', 'raw16', 'wav' or 'acm'.")
      .def_readonly("sample_bits", &Info::sampleBits, "8 or 16 (16 for ACM).")
      .def_readonly("levels", &Info::levels, "ACM: 2^levels subbands; None for others.")
      .def_readonly("subblocks", &Info::subblocks, "ACM: rows per block; None for others.")
      .def("__repr__", [](const Info& i) {
        return "tonepack.Info(type='" + i.type + "', samples=" + std::to_string(i.samples) +
               ", channels=" + std::to_string(i.channels) + ", rate=" +
               std::to_string(i.rate) + ")";
      });

  py::class_<Result>(m, "WriteResult", "What an encoding came to.")
      .def_readonly("bytes", &Result::bytes, "The file's size, its header included.")
      .def_readonly("clipped", &Result::clipped, "Subband values beyond 16 bits, clipped.")
      .def_readonly("largest_clipped", &Result::largestClipped, "The one of the largest magnitude.")
      .def_readonly("levels", &Result::levels, "The levels used (the search's choice with -1).")
      .def_readonly("filter_length", &Result::filterLength, "The half length the bank used.")
      .def_readonly("data", &Result::data, "The file's bytes when written to None, else None.")
      .def("__repr__", [](const Result& r) {
        return "tonepack.WriteResult(bytes=" + std::to_string(r.bytes) +
               ", clipped=" + std::to_string(r.clipped) + ", levels=" + std::to_string(r.levels) + ")";
      });

  py::class_<Reader>(m, "Reader",
                     "Reads a sound file in pieces: a path, a bytes-like object or a binary file "
                     "object (read whole). A context manager.")
      .def(py::init<const py::object&, const py::object&>(), py::arg("source"), py::arg("type") = py::none())
      .def_property_readonly("info", &Reader::GetInfo)
      .def("read", &Reader::Read, py::arg("frames") = -1, py::arg("dtype") = "int16",
           py::arg("always_2d") = false,
           "The next frames (all left by default) as an array (frames, channels), 1-D for mono "
           "unless always_2d; float32 samples are the 16-bit ones / 32768.")
      .def("seek", &Reader::Seek, py::arg("frame"), "Moves to frame: an ACM file from its checkpoints.")
      .def("tell", &Reader::Tell, "The frame the next read starts at.")
      .def("close", &Reader::Close)
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Reader& r, py::args) { r.Close(); });

  py::class_<Encoder>(m, "Encoder",
                      "Writes an ACM file from samples given in pieces; close (or leaving the "
                      "with block) finishes it. A context manager.")
      .def(py::init([](const py::object& dest, int channels, uint32_t rate, double budget,
                       bool lossless, int levels, int subblocks, std::string design,
                       std::optional<int> filterLength, std::optional<std::vector<double>> taps,
                       bool highQuality, int threads) {
             const Options o{rate,   budget,       lossless, levels,      subblocks,
                             design, filterLength, taps,     highQuality, threads};
             return new Encoder(dest, o, channels, -1, false);
           }),
           py::arg("dest"), py::kw_only(), py::arg("channels") = 1, py::arg("rate") = 22050,
           py::arg("budget") = 50.0, py::arg("lossless") = false, py::arg("levels") = 7,
           py::arg("subblocks") = 16, py::arg("design") = "D", py::arg("filter_length") = py::none(),
           py::arg("taps") = py::none(), py::arg("high_quality") = false, py::arg("threads") = 0)
      .def("write", &Encoder::Write, py::arg("data"),
           "Samples as int16 or floats (x 32768, rounded, clipped), channels interleaved.")
      .def("close", &Encoder::Close, "Finishes the file; the WriteResult.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Encoder& e, py::object type, py::args) {
        // An exception in the block leaves no file; else the file is finished.
        if (type.is_none() && !e.Finished()) e.Close();
      });

  m.def(
      "info", [](const py::object& source, const py::object& type) { return Reader(source, type).GetInfo(); },
      py::arg("source"), py::arg("type") = py::none(),
      "What a sound file holds: a path, a bytes-like object or a binary file object.");

  m.def(
      "read",
      [](const py::object& source, const py::object& dtype, const py::object& type, int64_t frames,
         int64_t start, bool always2d) {
        Reader r(source, type);
        if (start != 0) r.Seek(start);
        py::array data = r.Read(frames, dtype, always2d);
        return py::make_tuple(data, r.GetInfo().rate);
      },
      py::arg("source"), py::arg("dtype") = "int16", py::arg("type") = py::none(),
      py::arg("frames") = -1, py::arg("start") = 0, py::arg("always_2d") = false,
      "(array, rate): the frames from start on (all by default), (frames, channels) or "
      "1-D for mono unless always_2d, as int16 or float32 (the 16-bit samples / 32768). A "
      "sample count that is not a multiple of the channels gives a last frame made up with "
      "zeros: no sample is dropped.");

  m.def(
      "write",
      [](const py::object& dest, const py::object& samples, uint32_t rate, std::optional<int> channels,
         double budget, bool lossless, int levels, int subblocks, std::string design,
         std::optional<int> filterLength, std::optional<std::vector<double>> taps, bool highQuality,
         int threads) {
        const Options o{rate,   budget,       lossless, levels,      subblocks,
                        design, filterLength, taps,     highQuality, threads};
        const py::array data = AsArray(samples);
        const int c = ChannelsOf(data, channels);
        const bool viaReader = ReadsTwice(o) && IsInt16(data);
        Encoder e(dest, o, c, static_cast<int64_t>(data.size()), viaReader);
        if (viaReader) {
          e.WriteArray(data);
        } else {
          e.Write(data);
        }
        return e.Close();
      },
      py::arg("dest"), py::arg("data"), py::arg("rate"), py::kw_only(),
      py::arg("channels") = py::none(), py::arg("budget") = 50.0, py::arg("lossless") = false,
      py::arg("levels") = 7, py::arg("subblocks") = 16, py::arg("design") = "D",
      py::arg("filter_length") = py::none(), py::arg("taps") = py::none(),
      py::arg("high_quality") = false, py::arg("threads") = 0,
      "Writes data (int16, or floats x 32768 rounded and clipped; (frames, channels) or 1-D) as "
      "an ACM file to dest: a path, a binary file object, or None for the bytes in the result's "
      "data. The bytes are tonepack's for the same samples and options (budget in percent of "
      "the raw size, lossless for -q0, levels -1 with high_quality for the search).");
}
