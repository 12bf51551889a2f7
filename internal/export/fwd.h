// The names of the export package for headers that only pass its values along, by reference or
// by pointer: a header that includes this instead of run.h or s3.h spares its readers the AWS
// client and the JSON library. The types are defined in run.h (Options, RunResult), s3.h
// (S3Target) and env.h (Env).
#pragma once

namespace zarnu::export_ {

struct Options;
struct RunResult;
struct S3Target;
class Env;

}  // namespace zarnu::export_
