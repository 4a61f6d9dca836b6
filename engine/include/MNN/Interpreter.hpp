// Loads a model and runs sessions of it.
#ifndef MNN_Interpreter_hpp
#define MNN_Interpreter_hpp

#include <map>
#include <string>
#include <vector>

#include <MNN/ErrorCode.hpp>
#include <MNN/MNNForwardType.h>
#include <MNN/Tensor.hpp>

namespace MNN {

struct ScheduleConfig {
    std::vector<std::string> saveTensors;
    MNNForwardType type = MNN_FORWARD_CPU;
    union {
        int numThread = 4;
        int mode;
    };
    struct Path {
        std::vector<std::string> inputs;
        std::vector<std::string> outputs;
        enum Mode { Op = 0, Tensor = 1 };
        Mode mode = Op;
    };
    Path path;
    MNNForwardType backupType = MNN_FORWARD_CPU;
    BackendConfig* backendConfig = nullptr;
};

class Session;
struct Content;

MNN_PUBLIC const char* getVersion();

// Every call takes the interpreter's lock; runSession holds it for the whole run.
class MNN_PUBLIC Interpreter {
public:
    // Both give nullptr, after printing one line, for anything that is not a valid model.
    static Interpreter* createFromFile(const char* file);
    // The bytes are copied before this returns.
    static Interpreter* createFromBuffer(const void* buffer, size_t size);
    static void destroy(Interpreter* net);
    ~Interpreter();

    Session* createSession(const ScheduleConfig& config);
    // False, releasing nothing, for a pointer that is not one of this interpreter's sessions.
    bool releaseSession(Session* session);
    void resizeSession(Session* session);
    ErrorCode runSession(Session* session) const;

    Tensor* getSessionInput(const Session* session, const char* name);
    Tensor* getSessionOutput(const Session* session, const char* name);
    const std::map<std::string, Tensor*>& getSessionInputAll(const Session* session) const;
    const std::map<std::string, Tensor*>& getSessionOutputAll(const Session* session) const;

    void resizeTensor(Tensor* tensor, const std::vector<int>& dims);
    void resizeTensor(Tensor* tensor, int batch, int channel, int height, int width);

    const char* bizCode() const;

private:
    explicit Interpreter(Content* net);
    Interpreter(const Interpreter&) = delete;
    Interpreter& operator=(const Interpreter&) = delete;

    Content* mNet = nullptr;
};

}  // namespace MNN

#endif
