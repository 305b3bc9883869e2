typedef map<string, list<i64>> M
const M m = {"a": [1, 2]}
struct Q { 1: optional M m, 2: required binary b }
union U { 1: Q q }
exception X { 1: string message }
