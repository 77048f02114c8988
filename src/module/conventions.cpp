/*
 * Defines check_cuda, which turns a failed runtime status into std::runtime_error carrying the
 * tag, the context and the runtime's error text.
 */
#include "module/conventions.h"

#include <stdexcept>
#include <string>

namespace stimfield {

void check_cuda(cudaError_t code, const char* tag, const char* what) {
    if (code == cudaSuccess) return;
    throw std::runtime_error(std::string(tag) + " CUDA error (" + what + "): " + cudaGetErrorString(code));
}

}  // namespace stimfield
