// Times one model through MNN's public C++ API, doing per request what the
// addon does (create a session, resize, copy the input in, run, copy the
// outputs out, release) and, for comparison, runSession alone on one session.
// Only the public API is used, so the same source builds against the embedded
// engine and against a real MNN installation.
//
//   engine_bench --model M.mnn --input M.in.bin [--shape 1,3,224,224] [--ref M.ref.bin]
//                [--modes request,run,memory,scaling] [--seconds 1] [--min-iterations 5]
//                [--max-iterations 100000] [--warmup 2] [--sessions 4] [--threads 1,2,4]
//
// Each mode prints one JSON line prefixed with "@bench "; anything else on
// stdout (the engine's own messages) is for people.

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Measures what inference with one MNN model costs. main parses the flags, loads a Bench and hands
// each requested mode to its Measure function. A Bench owns the interpreter and the input bytes
// and offers the steps of a request, which must run in order: new session, Stage, Run,
// ReadOutputs. The request and run modes time those steps through Time, memory compares the
// resident set around extra live sessions, and scaling gives each thread a Bench of its own.
// Sessions must go before the Bench that made them. Failures travel as exceptions to main, which
// reports them as JSON.
struct Options {
  std::string model;
  std::string input;
  std::string ref;
  std::vector<int> shape;  // empty: the input keeps the model's shape
  std::vector<std::string> modes{"request", "run"};
  double seconds = 1.0;
  long minIterations = 5;
  long maxIterations = 100000;
  long warmup = 2;
  int sessions = 4;
  std::vector<int> threads{1, 2, 4};
};

// Empty items are dropped, so "1,,2," gives {"1", "2"} and an empty text gives an empty list.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream stream(text);
  for (std::string item; std::getline(stream, item, ',');) {
    if (!item.empty()) items.push_back(item);
  }
  return items;
}

// Flags come strictly in pairs with their values. A number that std::stoi, std::stol or std::stod
// cannot parse throws a std::exception, which main reports like the errors thrown here.
Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    // This is checked before the flag's name is looked at, so an unknown flag in last place is
    // reported as missing its value.
    if (i + 1 >= argc) throw std::runtime_error("missing value after " + flag);
    const std::string value = argv[++i];
    if (flag == "--model") options.model = value;
    else if (flag == "--input") options.input = value;
    else if (flag == "--ref") options.ref = value;
    else if (flag == "--modes") options.modes = SplitList(value);
    else if (flag == "--seconds") options.seconds = std::stod(value);
    else if (flag == "--min-iterations") options.minIterations = std::stol(value);
    else if (flag == "--max-iterations") options.maxIterations = std::stol(value);
    else if (flag == "--warmup") options.warmup = std::stol(value);
    else if (flag == "--sessions") options.sessions = std::stoi(value);
    else if (flag == "--threads") {
      // The list starts out as 1,2,4, so it is emptied first for the given counts to replace the
      // defaults rather than add to them.
      options.threads.clear();
      for (const std::string& count : SplitList(value)) options.threads.push_back(std::stoi(count));
    }
    else if (flag == "--shape") {
      for (const std::string& extent : SplitList(value)) options.shape.push_back(std::stoi(extent));
    } else {
      throw std::runtime_error("unknown option " + flag);
    }
  }
  if (options.model.empty() || options.input.empty()) {
    throw std::runtime_error("--model and --input are required");
  }
  return options;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path);
  // The stream-buffer iterator reads raw bytes without skipping whitespace, and the {} is the
  // end-of-stream iterator. An empty file gives an empty vector, not an error.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

// Keeps the copies of outputs from being optimised away.
volatile uint8_t outputSink = 0;

// Makes a JSON string literal. Quotes and backslashes are escaped, and control characters become
// spaces, so a message with a newline in it still fits on one "@bench " line.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += (static_cast<unsigned char>(c) < 0x20) ? ' ' : c;
  }
  return out + "\"";
}

// The process's resident set, from /proc (Linux).
long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  long resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// ---------------------------------------------------------------------------
// Engine objects

struct InterpreterDeleter {
  void operator()(MNN::Interpreter* interpreter) const { MNN::Interpreter::destroy(interpreter); }
};
using InterpreterPtr = std::unique_ptr<MNN::Interpreter, InterpreterDeleter>;

struct TensorDeleter {
  void operator()(MNN::Tensor* tensor) const { MNN::Tensor::destroy(tensor); }
};
using TensorPtr = std::unique_ptr<MNN::Tensor, TensorDeleter>;

// The configuration the addon makes every session with.
class AddonConfig {
 public:
  AddonConfig() {
    backend_.power = MNN::BackendConfig::Power_High;
    backend_.precision = MNN::BackendConfig::Precision_High;
    schedule_.type = MNN_FORWARD_CPU;
    schedule_.numThread = 1;
    // The schedule points at this object's own backend_. A copied AddonConfig would still point
    // into the original, which is why copying is deleted; a Bench, which holds one, cannot be
    // copied or moved either.
    schedule_.backendConfig = &backend_;
  }
  AddonConfig(const AddonConfig&) = delete;
  AddonConfig& operator=(const AddonConfig&) = delete;
  const MNN::ScheduleConfig& schedule() const { return schedule_; }

 private:
  MNN::BackendConfig backend_;
  MNN::ScheduleConfig schedule_;
};

// One engine session, released when it goes.
class Session {
 public:
  Session(MNN::Interpreter& interpreter, const MNN::ScheduleConfig& config)
      : interpreter_(interpreter), session_(interpreter.createSession(config)) {
    // Throwing from the constructor means the destructor does not run, so releaseSession is not
    // called with a null session.
    if (session_ == nullptr) throw std::runtime_error("createSession failed");
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { interpreter_.releaseSession(session_); }

  MNN::Session* get() const { return session_; }

 private:
  MNN::Interpreter& interpreter_;
  MNN::Session* session_;
};

// The model, its input bytes and the steps of a request.
class Bench {
 public:
  // Only a reference to the options is kept, so they must outlive the Bench.
  explicit Bench(const Options& options)
      : options_(options),
        interpreter_(MNN::Interpreter::createFromFile(options.model.c_str())),
        input_(ReadFile(options.input)) {
    if (!interpreter_) throw std::runtime_error("model did not load");
  }

  std::unique_ptr<Session> NewSession() {
    return std::make_unique<Session>(*interpreter_, config_.schedule());
  }

  // Resizes (when a shape was given) and copies the input in, as the addon stages it.
  void Stage(const Session& session) {
    const auto& inputs = interpreter_->getSessionInputAll(session.get());
    // With exactly one input there is no question which tensor the input file belongs to, and
    // begin() below is valid.
    if (inputs.size() != 1) throw std::runtime_error("the bench feeds models of one input only");
    MNN::Tensor* tensor = inputs.begin()->second;
    if (!options_.shape.empty()) {
      interpreter_->resizeTensor(tensor, options_.shape);
      // resizeTensor only records the new shape; resizeSession then recomputes the session's
      // shapes and buffers. It has to come before the size check and the copy, which both work on
      // the resized tensor.
      interpreter_->resizeSession(session.get());
    }
    // Tensor::create below gets a bare pointer with no length, so the byte counts must agree
    // before the buffer is handed over.
    if (size_t(tensor->size()) != input_.size()) {
      throw std::runtime_error("input file holds " + std::to_string(input_.size()) +
                               " bytes, the input takes " + std::to_string(tensor->size()));
    }
    // The host tensor describes the file's bytes as laid out in NCHW order (CAFFE);
    // copyFromHostTensor converts them to whatever layout the session's tensor uses.
    TensorPtr host(MNN::Tensor::create(tensor->shape(), tensor->getType(), input_.data(),
                                       MNN::Tensor::CAFFE));
    tensor->copyFromHostTensor(host.get());
  }

  void Run(const Session& session) {
    if (interpreter_->runSession(session.get()) != MNN::NO_ERROR) {
      throw std::runtime_error("runSession failed");
    }
  }

  // Every output's bytes, copied out of the engine's memory as the addon delivers them.
  std::vector<std::vector<uint8_t>> ReadOutputs(const Session& session) {
    std::vector<std::vector<uint8_t>> outputs;
    // The engine returns a map keyed by name, so outputs come in name order and the first one,
    // which MaxAbsDiff compares, is the one whose name sorts lowest.
    for (const auto& entry : interpreter_->getSessionOutputAll(session.get())) {
      const MNN::Tensor* tensor = entry.second;
      const auto* host = tensor->host<uint8_t>();
      if (host == nullptr) throw std::runtime_error("output " + entry.first + " has no host memory");
      outputs.emplace_back(host, host + tensor->size());
    }
    return outputs;
  }

  // One complete request. The outputs are copied into the returned vectors before the session's
  // destructor releases it, so the result does not depend on engine memory.
  std::vector<std::vector<uint8_t>> Request() {
    std::unique_ptr<Session> session = NewSession();
    Stage(*session);
    Run(*session);
    return ReadOutputs(*session);
  }

  const Options& options() const { return options_; }

 private:
  const Options& options_;
  AddonConfig config_;
  InterpreterPtr interpreter_;
  std::vector<uint8_t> input_;
};

// ---------------------------------------------------------------------------
// Measurement

struct Timing {
  long iterations = 0;
  double medianUs = 0;
  double meanUs = 0;
  double minUs = 0;
  double p90Us = 0;
};

// Calls the step repeatedly and summarises the duration of each call in microseconds. Warm-up
// calls come before the clock starts, so they neither count as samples nor use up the time budget.
Timing Time(const Options& options, const std::function<void()>& step) {
  using Clock = std::chrono::steady_clock;
  for (long i = 0; i < options.warmup; ++i) step();
  std::vector<double> samples;
  const Clock::time_point start = Clock::now();
  const auto budget = std::chrono::duration<double>(options.seconds);
  // The maximum always ends the loop, while the minimum overrides the time budget. With a 1 s
  // budget, a minimum of 5 and a step of 400 ms, the budget is spent after 3 samples but the loop
  // goes on to 5, about 2 s in all.
  while (long(samples.size()) < options.maxIterations &&
         (long(samples.size()) < options.minIterations || Clock::now() - start < budget)) {
    const Clock::time_point before = Clock::now();
    step();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
  // The median, minimum and 90th percentile are read by position, so the samples must be in
  // ascending order.
  std::sort(samples.begin(), samples.end());
  Timing timing;
  timing.iterations = long(samples.size());
  // For an even count this takes the upper of the two middle samples. With 10 samples the median
  // is index 5, the sixth smallest, and the 90th percentile is index 9; with 100 they are indexes
  // 50 and 90.
  timing.medianUs = samples[samples.size() / 2];
  timing.minUs = samples.front();
  timing.p90Us = samples[std::min(samples.size() - 1, samples.size() * 9 / 10)];
  double sum = 0;
  for (double sample : samples) sum += sample;
  timing.meanUs = sum / double(samples.size());
  return timing;
}

// Largest absolute difference between the first output (as float32) and the
// reference; NaN when there is no reference or the sizes differ.
double MaxAbsDiff(const std::vector<std::vector<uint8_t>>& outputs, const std::string& refPath) {
  if (refPath.empty() || outputs.empty()) return NAN;
  const std::vector<uint8_t> ref = ReadFile(refPath);
  const std::vector<uint8_t>& out = outputs.front();
  if (out.size() != ref.size()) return NAN;
  double worst = 0;
  for (size_t i = 0; i + 4 <= ref.size(); i += 4) {
    float a;
    float b;
    // The bytes are copied into floats because a byte buffer may not be read through a float
    // pointer under the aliasing rules.
    std::memcpy(&a, out.data() + i, 4);
    std::memcpy(&b, ref.data() + i, 4);
    const double diff = std::fabs(double(a) - double(b));
    if (!(diff <= worst)) worst = diff;  // keeps NaN
  }
  return worst;
}

// Leaves the object open, without its closing brace, so that callers can append fields of their
// own; each caller must add the "}".
std::string TimingJson(const std::string& mode, const Timing& t) {
  std::ostringstream out;
  out << "{\"mode\":" << Quoted(mode) << ",\"iterations\":" << t.iterations
      << ",\"median_us\":" << t.medianUs << ",\"mean_us\":" << t.meanUs
      << ",\"min_us\":" << t.minUs << ",\"p90_us\":" << t.p90Us;
  return out.str();
}

// Flushing each line lets a reader on a pipe see it at once, and keeps finished results if a later
// mode crashes.
void Emit(const std::string& json) {
  std::printf("@bench %s\n", json.c_str());
  std::fflush(stdout);
}

// JSON has no NaN or infinity, so such values become null; max_abs_diff is therefore null when
// there was nothing to compare.
std::string JsonNumber(double value) {
  if (!std::isfinite(value)) return "null";
  std::ostringstream out;
  out << value;
  return out.str();
}

void MeasureRequest(Bench& bench) {
  // The comparison uses a separate request ahead of the timing, so reading the reference file and
  // comparing do not show up in the samples.
  const double diff = MaxAbsDiff(bench.Request(), bench.options().ref);
  const Timing timing = Time(bench.options(), [&] {
    std::vector<std::vector<uint8_t>> outputs = bench.Request();
    if (!outputs.empty() && !outputs.front().empty()) outputSink = outputs.front().back();
  });
  Emit(TimingJson("request", timing) + ",\"max_abs_diff\":" + JsonNumber(diff) + "}");
}

// Session creation, resizing and the input copy happen once, outside the timed step. The gap
// between this and the request mode is thus the cost of everything around runSession.
void MeasureRun(Bench& bench) {
  std::unique_ptr<Session> session = bench.NewSession();
  bench.Stage(*session);
  const Timing timing = Time(bench.options(), [&] { bench.Run(*session); });
  Emit(TimingJson("run", timing) + "}");
}

// Resident bytes that each further live session adds once it has run.
void MeasureMemory(Bench& bench) {
  std::unique_ptr<Session> first = bench.NewSession();
  bench.Stage(*first);
  bench.Run(*first);
  // The baseline is taken after one session has run, so that memory the engine sets up once, on
  // first use, is not charged to the further sessions.
  const long before = ResidentBytes();
  // Holding the sessions here keeps them all alive until the second reading; otherwise each would
  // be released before the next was made.
  std::vector<std::unique_ptr<Session>> extra;
  for (int i = 0; i < bench.options().sessions; ++i) {
    extra.push_back(bench.NewSession());
    bench.Stage(*extra.back());
    bench.Run(*extra.back());
  }
  // The growth is divided by the number of extra sessions: from 100 MB to 140 MB with 4 sessions
  // is 10 MB each.
  const long after = ResidentBytes();
  std::ostringstream out;
  out << "{\"mode\":\"memory\",\"sessions\":" << extra.size() << ",\"rss_before\":" << before
      << ",\"rss_after\":" << after
      << ",\"bytes_per_session\":" << double(after - before) / double(extra.size()) << "}";
  Emit(out.str());
}

// Requests completed per second by `count` threads at once, each with its own interpreter
// (as `count` MNNSession objects have their own) doing requests back to back.
double RequestsPerSecond(std::vector<std::unique_ptr<Bench>>& benches, int count, double seconds) {
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  std::atomic<long> completed{0};
  // Each thread writes only the slot of its own index, and the slots are read after the joins, so
  // no lock is needed.
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < count; ++i) {
    // The index is captured by value because the loop variable changes while the threads run;
    // everything else is shared by reference and outlives them, thanks to the joins below.
    threads.emplace_back([&, i] {
      // An exception that left the thread's function would end the process through std::terminate,
      // so it is stored and rethrown on the calling thread.
      try {
        while (!stop.load()) {
          std::vector<std::vector<uint8_t>> outputs = benches[i]->Request();
          if (!outputs.empty() && !outputs.front().empty()) outputSink = outputs.front().back();
          completed.fetch_add(1);
        }
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  // The count and the elapsed time are taken before the threads are told to stop. Requests still
  // in flight are left out, and waiting for them does not stretch the measured time.
  const long done = completed.load();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  // All threads are joined before any failure is rethrown, since destroying a thread that is still
  // joinable calls std::terminate.
  for (std::thread& thread : threads) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  return double(done) / elapsed;
}

// Throughput of 1..k threads at once, over three rounds that visit every count in turn.
void MeasureScaling(const Options& options) {
  constexpr int kRounds = 3;
  const int most = *std::max_element(options.threads.begin(), options.threads.end());
  if (most < 1) throw std::runtime_error("--threads takes counts of at least 1");
  // Built once for the largest count; a measurement with fewer threads uses the first ones. The
  // request made on each here keeps first-use costs out of the measured windows.
  std::vector<std::unique_ptr<Bench>> benches;
  for (int i = 0; i < most; ++i) {
    benches.push_back(std::make_unique<Bench>(options));
    benches.back()->Request();
  }
  std::vector<double> perSecond(options.threads.size(), 0.0);
  // Going through all counts in every round spreads a slow spell of the machine over them instead
  // of letting it fall on one.
  for (int round = 0; round < kRounds; ++round) {
    for (size_t i = 0; i < options.threads.size(); ++i) {
      // Each window lasts a third of the seconds, and each rate adds a third of itself, which
      // yields the mean: 90, 100 and 110 requests per second give 100.
      perSecond[i] += RequestsPerSecond(benches, options.threads[i], options.seconds / kRounds) / kRounds;
    }
  }
  std::ostringstream out;
  out << "{\"mode\":\"scaling\",\"results\":[";
  for (size_t i = 0; i < options.threads.size(); ++i) {
    out << (i ? "," : "") << "{\"k\":" << options.threads[i] << ",\"per_second\":" << perSecond[i] << "}";
  }
  Emit(out.str() + "]}");
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = ParseOptions(argc, argv);
    Bench bench(options);
    // Modes run in the order given, and a name is checked only when its turn comes, so an unknown
    // one ends the program after the earlier modes have printed their results.
    for (const std::string& mode : options.modes) {
      if (mode == "request") MeasureRequest(bench);
      else if (mode == "run") MeasureRun(bench);
      else if (mode == "memory") MeasureMemory(bench);
      else if (mode == "scaling") MeasureScaling(options);
      else throw std::runtime_error("unknown mode " + mode);
    }
  } catch (const std::exception& e) {
    Emit("{\"error\":" + Quoted(e.what()) + "}");
    return 1;
  }
  return 0;
}
