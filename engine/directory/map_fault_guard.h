// MapFaultGuard: a file cut short under its read-only map ends in a damaged
// map, not in the end of the process.
//
// Another program may shrink a file while it is mapped here (a sync or
// backup tool, a disk repair). A read of a mapped page the file no longer
// holds then raises SIGBUS, whose default action ends the process on the
// spot. While a map is registered, the process's SIGBUS handler instead maps
// anonymous zero pages over it from the faulting page to its end, so the
// read resumes and sees zeros, and marks the map damaged. A page that cannot
// be read from the disk raises the same signal and is handled the same way.
// A cut inside a map's last page raises nothing (the system fills the rest
// of that page with zeros itself) and is not marked; the checksums of the
// files tell at the next check.
//
// Reads pay nothing for this: no length is checked and no lock taken per
// read; only registering and releasing a map cost a slot of a table. The
// zeros either make a decoder fail with its usual data error or decode to
// junk; the owner of the map asks damaged() after its reads and reports the
// file as damaged whatever the decoders said.
//
// The handler is installed with the first registration and remembers the
// handler it replaced. Faults it does not own (an address outside every
// registered map, a SIGBUS sent by a program) go on to that handler, or to
// the default action, which ends the process as before; so the sanitizers'
// reports of real faults are kept.
//
// Async-signal safety: the handler allocates nothing and takes no lock. It
// walks a table of slots (a chain of fixed chunks that is only ever
// appended to, never freed) read with atomics, and replaces pages with a
// raw system call. A slot being released waits until no handler is inside
// it, so the handler never maps zeros over an address range that was
// unmapped and handed to someone else meanwhile.
//
// Thread safety: any thread may register and release maps and ask
// damaged(); the handler may run on any thread at any time.
#pragma once

#include <cstddef>

namespace quillon {

class MapFaultGuard {
 public:
  // Guards the map [addr, addr + len) (len > 0) until the guard goes; the
  // map must outlive the guard. Installs the handler on first use.
  MapFaultGuard(const void* addr, size_t len);
  // Waits until no handler is busy with the map; unmap only after this.
  ~MapFaultGuard();
  MapFaultGuard(const MapFaultGuard&) = delete;
  MapFaultGuard& operator=(const MapFaultGuard&) = delete;

  // Whether a read of the map faulted and saw zeros in place of lost bytes.
  bool damaged() const;

  struct Slot;

 private:
  Slot* slot_;
};

}  // namespace quillon
