// A mutation fuzzer over the kernel host's request path: the socket framing and every
// control code of the Marrowin driver, loaded into this process and served by the socket
// server as the kernel-host program serves it. Templates of well-formed requests (real
// mounts of a container, /proc paths and links, every record)
// are mutated field by field and byte by byte, and the framing is broken on purpose. Every
// request must be answered or its connection closed in time, within the bounds asked for,
// another connection's list must be answered all along, and nothing may be left behind.
//
// HV_FUZZ_ITERATIONS and HV_FUZZ_SEED change the run (by default 2000 iterations, a fixed
// seed: the same requests every time).
#include "platform/files/locations.h"
#include "platform/kernel/host.h"
#include "platform/kernel/server.h"
#include "platform/kernel/tests/raw_client.h"
#include "platform/win32/transport.h"
#include "platform/testing/sandbox.h"
#include "volume/client/creation.h"
#include "volume/format.h"
#include "volume/protocol.h"
#include "volume/random_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>

using namespace hv::kernel;
using hv::testing::Frame;
using hv::testing::RawClient;
using hv::testing::ReplyFrame;
using hv::testing::RequestFrame;

// The cap on announced bytes covers every record of the protocol.
static_assert(sizeof(VolumeMountRequest) <= transport::kMaxPayload);
static_assert(sizeof(MountedVolumeList) <= transport::kMaxPayload);
static_assert(sizeof(OpenTestRequest) <= transport::kMaxPayload);
static_assert(sizeof(DriveDismountRequest) <= transport::kMaxPayload);
static_assert(sizeof(VolumePropertiesRecord) <= transport::kMaxPayload);
static_assert(sizeof(LinkResolveRequest) <= transport::kMaxPayload);

namespace {

// Drives are numbered from zero, so M is 12 and Z is 25.
constexpr int kDriveM = 'M' - 'A';
constexpr int32_t kInvalidParameter = static_cast<int32_t>(0xC000000D);
// Iterations that leave a request unfinished wait this long for the host to close them, so a short
// value keeps the run quick. It is far below the 5000 ms the test allows for that closing.
constexpr auto kStall = std::chrono::milliseconds(150);

// An unset or empty variable gives the fallback. atoi turns text that is no number into 0, and a
// run of 0 iterations fails the last two checks of the test.
int EnvInt(const char* name, int fallback) {
    const char* v = getenv(name);
    return v && *v ? atoi(v) : fallback;
}

// Copies the record as it lies in memory, padding included, so T has to be trivially copyable.
template <class T> std::vector<uint8_t> BytesOf(const T& record) {
    const auto* p = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(p, p + sizeof record);
}

// Widens byte by byte without decoding UTF-8. The cast to unsigned char stops sign extension: byte
// 0xE9 becomes 0x00E9, not 0xFFE9. Text too long for the field is cut to capacity - 1 characters
// to leave room for the NUL, so capacity must be at least 1.
void PutWide(char16_t* field, size_t capacity, const std::string& text) {
    size_t i = 0;
    for (; i < text.size() && i + 1 < capacity; ++i) field[i] = static_cast<unsigned char>(text[i]);
    field[i] = 0;
}

struct Template {
    uint8_t major;
    uint32_t code;
    std::vector<uint8_t> input;
    // The reply size the frame will announce, and the bound the reply is checked against.
    uint32_t output;
};

// The order here is not an order of execution: the test draws entries at random, so a dismount may
// come before any mount. Eleven of the 36 entries are mounts, which makes them the most frequent
// kind of request.
std::vector<Template> Templates(const std::string& container, const std::string& other) {
    std::vector<Template> t;
    auto mount = [&](const std::string& path, const char* password, int drive) {
        VolumeMountRequest r{};
        PutWide(r.wszVolume, MARROWIN_MAX_PATH, path);
        // The record starts zeroed and the last byte is never written, so the password stays
        // terminated even when it is cut.
        strncpy(r.szPassword, password, sizeof r.szPassword - 1);
        r.nPasswordLen = static_cast<int32_t>(strlen(password));
        r.nDosDriveNo = drive;
        t.push_back({0x0E, IOCTL_MOUNT_VOLUME, BytesOf(r), sizeof r});
    };
    mount(container, "fuzzing", kDriveM);
    mount(other, "fuzzing", 'N' - 'A');
    // Both containers are created with "fuzzing", so this password does not match.
    mount(other, "not this one", 'O' - 'A');
    mount("\\Device\\Marrowin", "x", 'Q' - 'A');
    // Volumes stacked on the driver's own devices: refused before any worker starts.
    mount("\\Device\\MarrowinVolumeM", "fuzzing", kDriveM);
    mount("\\Device\\MarrowinVolumeM", "fuzzing", 'P' - 'A');
    mount("\\DosDevices\\M:", "fuzzing", 'P' - 'A');
    // /proc/self stands for whichever process opens the path, not for the one that sent the
    // request.
    mount("\\??\\/proc/self/fd/0", "x", 'R' - 'A');
    mount("\\??\\/proc/self/mem", "x", 'R' - 'A');
    mount("\\??\\" + container + "/../" + container.substr(container.rfind('/') + 1), "fuzzing", 'S' - 'A');
    mount(container, "", 'U' - 'A'); // the cache
    MountedVolumeList list{};
    t.push_back({0x0E, IOCTL_LIST_MOUNTED, BytesOf(list), sizeof list});
    // The same list with no input at all, only room for the output.
    t.push_back({0x0E, IOCTL_LIST_MOUNTED, {}, sizeof list});
    // The elements of a braced list must share one type for the loop to deduce it, hence the
    // explicit std::string around the plain literals.
    for (const std::string& name : {"\\??\\" + container, std::string("\\??\\/proc/self/fd/3"),
                                    std::string("\\Device\\MarrowinVolumeM"), std::string("\\DosDevices\\M:"),
                                    std::string("\\??\\/etc/shadow")}) {
        OpenTestRequest r{};
        PutWide(r.wszFileName, MARROWIN_MAX_PATH, name);
        t.push_back({0x0E, IOCTL_TEST_OPEN_FILE, BytesOf(r), sizeof r});
    }
    for (int force : {0, 1}) {
        DriveDismountRequest r{kDriveM, force, 0};
        t.push_back({0x0E, IOCTL_DISMOUNT_VOLUME, BytesOf(r), sizeof r});
    }
    DriveDismountRequest all{0, 1, 0};
    t.push_back({0x0E, IOCTL_DISMOUNT_ALL, BytesOf(all), sizeof all});
    t.push_back({0x0E, IOCTL_WIPE_PASSWORD_CACHE, {}, 0});
    t.push_back({0x0E, IOCTL_GET_DRIVER_VERSION, std::vector<uint8_t>(4), 4});
    t.push_back({0x0E, IOCTL_PASSWORD_CACHE_STATUS, {}, 0});
    VolumePropertiesRecord properties{};
    properties.driveNo = kDriveM;
    t.push_back({0x0E, IOCTL_GET_VOLUME_PROPERTIES, BytesOf(properties), sizeof properties});
    for (const char* name : {"\\DosDevices\\M:", "\\DosDevices\\Marrowin", "\\DosDevices\\C:"}) {
        LinkResolveRequest r{};
        PutWide(r.symLinkName, MARROWIN_MAX_PATH, name);
        t.push_back({0x0E, IOCTL_RESOLVE_SYMBOLIC_LINK, BytesOf(r), sizeof r});
    }
    t.push_back({0x0E, IOCTL_GET_OPEN_HANDLE_COUNT, std::vector<uint8_t>(4), 4});
    // Codes and requests outside the protocol.
    t.push_back({0x0E, MARROWIN_FIRST_CONTROL_CODE + 0x40, std::vector<uint8_t>(64), 64});
    t.push_back({0x0E, 0x74800, std::vector<uint8_t>(8), 8});
    t.push_back({0x0E, 0x90018, {}, 0}); // lock volume
    t.push_back({0x03, 0, {}, 512});     // read
    t.push_back({0x04, 0, std::vector<uint8_t>(512, 0x55), 0}); // write
    t.push_back({0x09, 0, {}, 0});       // flush
    t.push_back({0x0D, 0x90020, {}, 0}); // a file-system control
    return t;
}

// All random choices come from this one generator, so the seed fixes the whole run. mt19937 is
// specified exactly by the standard and is reduced with a plain remainder, since the standard
// distributions may differ between libraries. A draw added, removed or moved shifts the requests
// that follow it, and a seed noted earlier no longer reproduces its failure.
class Fuzzer {
public:
    explicit Fuzzer(uint32_t seed) : random_(seed) {}

    // Gives 0 to n - 1. For n = 0 it returns 0 without drawing, so a caller that uses the result
    // as an index must rule out an empty buffer itself.
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(random_() % n) : 0; }
    bool Chance(int percent) { return Below(100) < static_cast<uint32_t>(percent); }

    // Applies zero to three mutations on top of each other. A quarter of the requests get no
    // round, and with the rounds that draw the default case about 28% stay as they were, so
    // well-formed requests keep reaching the driver between the broken ones. Input and output stay
    // within kMaxPayload throughout; the test relies on this when it expects a reply to a whole
    // request.
    void Mutate(Template* t) {
        const int rounds = static_cast<int>(Below(4));
        for (int i = 0; i < rounds; ++i) {
            std::vector<uint8_t>& in = t->input;
            switch (Below(9)) {
            case 0: // bits
                // One to eight single-bit flips; two that hit the same bit cancel out. The
                // emptiness check comes before the index is drawn, as there is no valid index into
                // an empty input.
                for (int n = 1 + static_cast<int>(Below(8)); n > 0 && !in.empty(); --n)
                    in[Below(static_cast<uint32_t>(in.size()))] ^= static_cast<uint8_t>(1u << Below(8));
                break;
            case 1: { // a field set to a value that breaks bounds
                // 25 and 26 lie on either side of the last drive number, Z.
                static const int32_t values[] = {-1, 0, 1, 25, 26, 64, 65, 0x7FFFFFFF, INT32_MIN, 260, 4096};
                if (in.size() >= 4) {
                    // Picks a whole, aligned four-byte slot: an input of 10 bytes has slots at 0
                    // and 4, and its last two bytes are left alone, so the copy cannot run past
                    // the end.
                    const size_t at = Below(static_cast<uint32_t>(in.size() / 4)) * 4;
                    memcpy(in.data() + at, &values[Below(sizeof values / sizeof values[0])], 4);
                }
                break;
            }
            case 2: // no terminating NUL anywhere in a text field
                // The first four bytes are spared. The zero upper halves of wide characters are
                // filled as well, so an M goes from 0x004D to 0x414D.
                for (size_t k = 4; k < in.size() && k < 600; ++k)
                    if (in[k] == 0) in[k] = 'A';
                break;
            case 3:
                // Cuts to any length from 0 to the present one. The frame is built afterwards, so
                // a shortened record is still announced with its true length.
                in.resize(Below(static_cast<uint32_t>(in.size() + 1)));
                break;
            case 4:
                // Adds at most 511 bytes and stops at the cap, beyond which the request would be
                // refused for its size alone.
                for (uint32_t n = Below(512); n > 0 && in.size() < transport::kMaxPayload; --n)
                    in.push_back(static_cast<uint8_t>(random_()));
                break;
            case 5: {
                // The test for 0 keeps output - 1 from wrapping to 0xFFFFFFFF, which would break
                // the cap. The last entry is drawn even when another is chosen, so this case uses
                // the same number of draws each time.
                const uint32_t lengths[] = {0, 1, t->output ? t->output - 1 : 0, t->output, transport::kMaxPayload,
                                            Below(transport::kMaxPayload + 1)};
                t->output = lengths[Below(6)];
                break;
            }
            case 6:
                // Steps of 4 change the function number and leave the two method bits below it
                // alone. The other half of the draws may give any 32-bit value.
                t->code = Chance(50) ? MARROWIN_FIRST_CONTROL_CODE + Below(0x800) * 4 : static_cast<uint32_t>(random_());
                break;
            case 7:
                // Includes majors that clients may not send; the server answers those with an
                // error, so a reply is still due.
                t->major = static_cast<uint8_t>(Below(0x20));
                break;
            default:
                break; // unchanged
            }
        }
    }

private:
    std::mt19937 random_;
};

class ProtocolFuzz : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(StartRandomPool(), 0); }
    static void TearDownTestSuite() { StopRandomPool(); }

    // Uses EXPECT because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failed creation the path is still returned and the test
    // goes on.
    std::string NewVolume(const std::string& name, const char* password) {
        const std::string path = hv::testing::MakeTempDir("fuzz") + "/" + name;
        VolumeCreationParams p;
        p.containerPath = path;
        p.size = 256 << 10;
        p.password = password;
        p.quickFormat = TRUE;
        p.fileSystem = FILESYS_FAT;
        EXPECT_EQ(CreateVolume(&p), 0) << name;
        return path;
    }

    std::string socket_;
};

// Opens a connection of its own, so the answer does not depend on the state of the fuzzed one. The
// limit applies to the connecting and to the call separately, so the whole may take up to twice
// `ms`.
bool ListWithin(const std::string& socket, int ms) {
    RawClient client(socket, ms);
    MountedVolumeList list{};
    ReplyFrame reply{};
    std::vector<uint8_t> out;
    return client.open() &&
           client.Call(Frame(IOCTL_LIST_MOUNTED, sizeof list, sizeof list), &list, sizeof list, &reply, &out, ms) &&
           reply.status == 0;
}

} // namespace

TEST_F(ProtocolFuzz, FramingAndEveryControlCode) {
    const int iterations = EnvInt("HV_FUZZ_ITERATIONS", 2000);
    const uint32_t seed = static_cast<uint32_t>(EnvInt("HV_FUZZ_SEED", 17));
    const std::string container = NewVolume("m.hv", "fuzzing"), other = NewVolume("n.hv", "fuzzing");
    const std::vector<Template> templates = Templates(container, other);
    Fuzzer fuzz(seed);
    int answered = 0, closed = 0;
    {
        // The inner scope destroys the server and then the host before the leak counts below are
        // read.
        Host host;
        ServerLimits limits;
        limits.stall = kStall;
        SocketServer server(host, limits);
        server.Start();
        ASSERT_EQ(host.LoadDriver(std::string(HV_BINARY_DIR) + "/bin/marrowin.sys", "marrowin"), STATUS_SUCCESS)
            << host.error();
        const std::string socket = hv::locations::RunDir() + "/Marrowin";
        std::unique_ptr<RawClient> client;
        for (int i = 0; i < iterations; ++i) {
            // A connection is kept across iterations while it stays usable, so whatever one
            // request leaves behind on it meets the next.
            if (!client || !client->open() || client->ended()) client = std::make_unique<RawClient>(socket);
            ASSERT_TRUE(client->open()) << "iteration " << i << ": the host took no connection";
            // A copy, so mutations do not pile up in the templates.
            Template t = templates[fuzz.Below(static_cast<uint32_t>(templates.size()))];
            fuzz.Mutate(&t);
            // Built after the mutation, so the lengths are true here; only the framing branches
            // below make them lie.
            RequestFrame frame = Frame(t.code, static_cast<uint32_t>(t.input.size()), t.output, t.major);
            // One request in ten carries an offset, a multiple of 512 and at most 536870400.
            frame.offset = fuzz.Chance(10) ? static_cast<int64_t>(fuzz.Below(1u << 20)) * 512 : 0;
            frame.minor = fuzz.Chance(5) ? static_cast<uint8_t>(fuzz.Below(256)) : 0;
            ReplyFrame reply{};
            std::vector<uint8_t> out;
            // Of 100 draws, 2 give a wrong magic, 2 an excessive length, 1 an unfinished request,
            // 2 a peer that leaves, and 93 a whole request.
            const int framing = static_cast<int>(fuzz.Below(100));
            if (framing < 2) { // not our magic: dropped unanswered
                frame.magic = static_cast<uint32_t>(fuzz.Below(0xFFFFFFFF));
                ASSERT_TRUE(client->Send(&frame, sizeof frame));
                EXPECT_FALSE(client->ReadReply(&reply, &out, 2000)) << "iteration " << i;
                // ReadReply also fails when time runs out; ended() tells a closed connection from
                // one merely left silent.
                EXPECT_TRUE(client->ended()) << "iteration " << i;
                closed++;
                client.reset();
            } else if (framing < 4) { // more announced than the largest record
                if (fuzz.Chance(50)) {
                    frame.input_length = transport::kMaxPayload + 1 + fuzz.Below(1u << 30);
                } else {
                    frame.output_length = transport::kMaxPayload + 1 + fuzz.Below(1u << 30);
                }
                // Only the header goes out, so the refusal has to come from the announced lengths
                // alone.
                ASSERT_TRUE(client->Send(&frame, sizeof frame));
                ASSERT_TRUE(client->ReadReply(&reply, &out, 30000)) << "iteration " << i;
                EXPECT_EQ(reply.status, kInvalidParameter);
                EXPECT_TRUE(client->ClosedWithin(30000)) << "iteration " << i;
                closed++;
                client.reset();
            } else if (framing < 5) { // less sent than announced, or half a frame: closed after the stall
                // Leaves room for at least one missing byte under the cap. With an input of
                // kMaxPayload - 1 the announced length is clamped to kMaxPayload, one more than is
                // sent.
                if (t.input.size() >= transport::kMaxPayload) t.input.resize(transport::kMaxPayload - 1);
                frame.input_length = static_cast<uint32_t>(t.input.size()) + 1 + fuzz.Below(100);
                if (frame.input_length > transport::kMaxPayload) frame.input_length = transport::kMaxPayload;
                // At least one byte is sent: a connection with no request begun counts as idle and
                // is not closed for stalling.
                const size_t part = fuzz.Chance(50) ? 1 + fuzz.Below(sizeof frame - 1) : sizeof frame;
                ASSERT_TRUE(client->Send(&frame, part));
                if (part == sizeof frame && !t.input.empty()) {
                    ASSERT_TRUE(client->Send(t.input.data(), t.input.size()));
                }
                EXPECT_TRUE(client->ClosedWithin(5000)) << "iteration " << i;
                closed++;
                client.reset();
            } else if (framing < 7) { // a peer that leaves in the middle
                // From nothing up to one byte short of the whole, so the request is never
                // complete. No reply is awaited, and neither counter moves.
                const size_t part = fuzz.Below(sizeof frame + static_cast<uint32_t>(t.input.size()));
                std::vector<uint8_t> bytes = BytesOf(frame);
                bytes.insert(bytes.end(), t.input.begin(), t.input.end());
                ASSERT_TRUE(client->Send(bytes.data(), part));
                client.reset();
            } else { // whole, in one piece or in several, sometimes two at once
                std::vector<uint8_t> bytes = BytesOf(frame);
                bytes.insert(bytes.end(), t.input.begin(), t.input.end());
                const bool twice = fuzz.Chance(5);
                if (twice) bytes.insert(bytes.end(), bytes.begin(), bytes.end());
                size_t at = 0;
                while (at < bytes.size()) {
                    // Each piece has at least one byte, so the loop ends. There is no pause
                    // between pieces, which keeps a split request clear of the stall limit.
                    const size_t n = fuzz.Chance(80) ? bytes.size() - at : 1 + fuzz.Below(static_cast<uint32_t>(bytes.size() - at));
                    ASSERT_TRUE(client->Send(bytes.data() + at, n));
                    at += n;
                }
                for (int k = 0; k < (twice ? 2 : 1); ++k) {
                    // Any status will do, since a mutated request may rightly fail; what counts is
                    // that a whole reply arrives.
                    ASSERT_TRUE(client->ReadReply(&reply, &out, 10000))
                        << "iteration " << i << ": no answer to major " << int(t.major) << " code " << std::hex << t.code;
                    EXPECT_LE(out.size(), t.output) << "iteration " << i;
                    answered++;
                }
            }
            // At iterations 99, 199 and so on, 20 times in a default run, while the fuzzed
            // connection may still be open.
            if (i % 100 == 99) {
                ASSERT_TRUE(ListWithin(socket, 30000)) << "iteration " << i;
            }
        }
        client.reset();
        // What the run left mounted goes; then the host stops as kernel-host stops.
        RawClient last(socket);
        // The 1 is the force flag, so files still open on a volume should not hold up the
        // dismount.
        DriveDismountRequest all{0, 1, 0};
        ReplyFrame reply{};
        std::vector<uint8_t> out;
        ASSERT_TRUE(last.Call(Frame(IOCTL_DISMOUNT_ALL, sizeof all, sizeof all), &all, sizeof all, &reply, &out));
        last.Close();
        // Listening stops first, so no new client can arrive while the host shuts down; the driver
        // is unloaded only after the clients are gone.
        server.StopListening();
        host.Shutdown();
        server.DisconnectClients();
        EXPECT_TRUE(host.Unload()) << host.error();
    }
    EXPECT_EQ(OutstandingPoolBlocksTotal(), 0);
    const ObjectCounts live = LiveObjects();
    EXPECT_EQ(live.threads, 0);
    EXPECT_EQ(live.requests, 0);
    EXPECT_EQ(live.handles, 0);
    EXPECT_EQ(live.mdls, 0);
    // About 93% of iterations expect an answer, some 1860 of 2000, so falling to half means the
    // run went wrong.
    EXPECT_GT(answered, iterations / 2);
    // About 5% of iterations end in a closing by the host, some 100 of 2000; a run of only a few
    // iterations may see none and fail here.
    EXPECT_GT(closed, 0);
}
