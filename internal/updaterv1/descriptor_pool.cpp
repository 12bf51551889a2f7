// The descriptors of the generated messages (the schema's and those of libprotobuf's own files)
// are added to libprotobuf's generated pool on first use instead of before main.
//
// Every generated .pb.cc, ours and the dozen that libprotobuf links in for its JSON support,
// registers its file at static initialisation: an AddDescriptorsRunner hands the encoded
// FileDescriptorProto to DescriptorPool::InternalAddGeneratedFile, which parses it and indexes
// its symbols. That is most of the work of a program that never touches a message, such as
// `zarnu --version`. The program is linked with --wrap on that function and on the three through
// which anything reaches the generated pool or its database (see CMakeLists.txt): a
// registration before the first of those calls is only queued, and the first call adds the
// queued files, in their order, before it returns.
//
// Why no caller can see the pool before the files are in it. In libprotobuf 3.21 the database
// (an anonymous GeneratedDatabase() in descriptor.cc) is reached only through
// InternalAddGeneratedFile, internal_generated_database and internal_generated_pool, and the pool
// only through internal_generated_pool and generated_pool. Every call to them from outside
// descriptor.o goes through --wrap: the generated code's descriptor() and GetMetadata() (and so
// reflection, DebugString, text format and Any) through AssignDescriptors in
// generated_message_reflection.o, JSON through json_util.o, message factories through message.o
// and dynamic_message.o. Inside descriptor.o, --wrap does not apply; there generated_pool() is
// called only when a descriptor is already in hand, and it fetches descriptor.proto's own
// descriptor (DescriptorProto::descriptor(), through AssignDescriptors) before it returns, which
// flushes. A libprotobuf whose symbols differ fails to link (the __real_ names stay undefined).
#include <atomic>
#include <iterator>
#include <mutex>

namespace google::protobuf {
class DescriptorDatabase;
class DescriptorPool;
}  // namespace google::protobuf

namespace zarnu::updaterv1 {

namespace pb = google::protobuf;

// The functions libprotobuf defines, under the names --wrap gives them.
void realAddGeneratedFile(const void* encoded, int size) asm(
    "__real__ZN6google8protobuf14DescriptorPool24InternalAddGeneratedFileEPKvi");
pb::DescriptorPool* realInternalGeneratedPool() asm(
    "__real__ZN6google8protobuf14DescriptorPool23internal_generated_poolEv");
const pb::DescriptorPool* realGeneratedPool() asm(
    "__real__ZN6google8protobuf14DescriptorPool14generated_poolEv");
pb::DescriptorDatabase* realInternalGeneratedDatabase() asm(
    "__real__ZN6google8protobuf14DescriptorPool27internal_generated_databaseEv");

namespace {

struct File {
  const void* encoded;
  int size;
};

// Constant-initialised, since registrations run during static initialisation in any order.
// libprotobuf links about a dozen files; beyond the queue's room a registration flushes and is
// added at once, as without this file.
constinit std::recursive_mutex mu;
constinit File pending[64] = {};
constinit int count = 0;
constinit int added = 0;
constinit int depth = 0;
constinit std::atomic<bool> flushed{false};

// Adds the queued files in their order. Adding one may come back here on the same thread (a
// registration, or a look-up in the pool while its data is parsed); the nested call goes on
// from the next file, and only the outermost call lets other threads past.
void flushLocked() {
  ++depth;
  while (added < count) {
    File f = pending[added++];
    realAddGeneratedFile(f.encoded, f.size);
  }
  if (--depth == 0) flushed.store(true, std::memory_order_release);
}

void flush() {
  if (flushed.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu);
  if (!flushed.load(std::memory_order_relaxed)) flushLocked();
}

}  // namespace

void wrapAddGeneratedFile(const void* encoded, int size) asm(
    "__wrap__ZN6google8protobuf14DescriptorPool24InternalAddGeneratedFileEPKvi");
void wrapAddGeneratedFile(const void* encoded, int size) {
  {
    std::lock_guard lock(mu);
    if (!flushed.load(std::memory_order_relaxed)) {
      if (count < static_cast<int>(std::size(pending))) {
        pending[count++] = File{encoded, size};
        // Added by the first use, or by the flush under way on this thread.
        return;
      }
      flushLocked();
    }
  }
  realAddGeneratedFile(encoded, size);
}

pb::DescriptorPool* wrapInternalGeneratedPool() asm(
    "__wrap__ZN6google8protobuf14DescriptorPool23internal_generated_poolEv");
pb::DescriptorPool* wrapInternalGeneratedPool() {
  flush();
  return realInternalGeneratedPool();
}

const pb::DescriptorPool* wrapGeneratedPool() asm(
    "__wrap__ZN6google8protobuf14DescriptorPool14generated_poolEv");
const pb::DescriptorPool* wrapGeneratedPool() {
  flush();
  return realGeneratedPool();
}

pb::DescriptorDatabase* wrapInternalGeneratedDatabase() asm(
    "__wrap__ZN6google8protobuf14DescriptorPool27internal_generated_databaseEv");
pb::DescriptorDatabase* wrapInternalGeneratedDatabase() {
  flush();
  return realInternalGeneratedDatabase();
}

}  // namespace zarnu::updaterv1
