/*
 * Turns a core's fault code into fixed text for messages.
 */
#include "sim/cpu/cpu.hpp"

namespace sim::cpu {

const char* fault_name(Fault fault) {
    // Without a default label, compilers can warn when a new Fault has no case; the return below
    // catches values outside the enum.
    switch (fault) {
    case Fault::None: return "no fault";
    case Fault::IllegalInstruction: return "Illegal instruction";
    case Fault::FetchError: return "Instruction fetch error";
    case Fault::LoadError: return "Load access fault";
    case Fault::StoreError: return "Store access fault";
    case Fault::Misaligned: return "Misaligned access";
    case Fault::WindowError: return "Register window error";
    case Fault::Breakpoint: return "Breakpoint";
    }
    return "unknown fault";
}

}  // namespace sim::cpu
