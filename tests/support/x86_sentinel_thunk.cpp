#include "support/x86_sentinel_thunk.h"

#if defined(__x86_64__)
// System V entry; every register the callee may not change is loaded from the frame just before the call
// and stored back right after it, before anything else can touch it.
asm(R"(
  .intel_syntax noprefix
  .text
  .p2align 4
  .globl talvexX86CallWithSentinels
  .type talvexX86CallWithSentinels, @function
talvexX86CallWithSentinels:
  push rbx
  push rbp
  push r12
  push r13
  push r14
  push r15
  mov qword ptr [rip + talvexX86SentinelFrame], rdi
  mov qword ptr [rdi + 40], rsp
  mov rsp, qword ptr [rdi + 24]
  mov rbx, qword ptr [rdi + 48]
  mov rbp, qword ptr [rdi + 56]
  mov r12, qword ptr [rdi + 64]
  mov r13, qword ptr [rdi + 72]
  mov r14, qword ptr [rdi + 80]
  mov r15, qword ptr [rdi + 88]
  movdqu xmm6, xmmword ptr [rdi + 128]
  movdqu xmm7, xmmword ptr [rdi + 144]
  movdqu xmm8, xmmword ptr [rdi + 160]
  movdqu xmm9, xmmword ptr [rdi + 176]
  movdqu xmm10, xmmword ptr [rdi + 192]
  movdqu xmm11, xmmword ptr [rdi + 208]
  movdqu xmm12, xmmword ptr [rdi + 224]
  movdqu xmm13, xmmword ptr [rdi + 240]
  movdqu xmm14, xmmword ptr [rdi + 256]
  movdqu xmm15, xmmword ptr [rdi + 272]
  mov rax, qword ptr [rdi + 0]
  cmp qword ptr [rdi + 32], 0
  jne 1f
  mov rsi, qword ptr [rdi + 16]
  mov rdi, qword ptr [rdi + 8]
  call rax
  jmp 2f
1:
  mov rcx, qword ptr [rdi + 8]
  mov rdx, qword ptr [rdi + 16]
  mov rsi, qword ptr [rdi + 96]
  mov rdi, qword ptr [rdi + 104]
  call rax
2:
  mov rax, qword ptr [rip + talvexX86SentinelFrame]
  mov qword ptr [rax + 112], rsp
  mov qword ptr [rax + 48], rbx
  mov qword ptr [rax + 56], rbp
  mov qword ptr [rax + 64], r12
  mov qword ptr [rax + 72], r13
  mov qword ptr [rax + 80], r14
  mov qword ptr [rax + 88], r15
  mov qword ptr [rax + 96], rsi
  mov qword ptr [rax + 104], rdi
  movdqu xmmword ptr [rax + 128], xmm6
  movdqu xmmword ptr [rax + 144], xmm7
  movdqu xmmword ptr [rax + 160], xmm8
  movdqu xmmword ptr [rax + 176], xmm9
  movdqu xmmword ptr [rax + 192], xmm10
  movdqu xmmword ptr [rax + 208], xmm11
  movdqu xmmword ptr [rax + 224], xmm12
  movdqu xmmword ptr [rax + 240], xmm13
  movdqu xmmword ptr [rax + 256], xmm14
  movdqu xmmword ptr [rax + 272], xmm15
  mov rsp, qword ptr [rax + 40]
  pop r15
  pop r14
  pop r13
  pop r12
  pop rbp
  pop rbx
  ret
  .size talvexX86CallWithSentinels, . - talvexX86CallWithSentinels

  .bss
  .p2align 3
talvexX86SentinelFrame:
  .zero 8
  .text
  .att_syntax prefix
)");
#endif
