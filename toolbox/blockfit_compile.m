function blockfit_compile(varargin)
% BLOCKFIT_COMPILE  Build the blockfit plug-ins into the toolbox folder.
%
%   blockfit_compile            builds every plug-in
%   blockfit_compile('score')   builds the named plug-ins only
%
%   Run it from Octave or MATLAB; the toolbox folder need not be the
%   current folder. The plug-ins land beside this file: score.mex, ... in
%   Octave, score.mexa64 (or the platform's extension) in MATLAB.
%
%   Octave builds with mkoctfile --mex; MATLAB with mex, with 64-bit array
%   sizes (-largeArrayDims). Both compile with optimisation and with
%   floating-point contraction off: a fused multiply-add would change the
%   last bit of the sums, and the results are fixed to the last bit. The
%   flags follow the compiler mex has selected: -ffp-contract=off for GCC,
%   MinGW and Clang, /fp:precise for Microsoft's (the compute sources also
%   turn contraction off themselves). Never add -ffast-math.
%
%   Needs MATLAB R2015a or later, or Octave 7.3 or later, with a C++
%   compiler set up for mex (mex -setup C++ in MATLAB).
%
%   See also score, featsum, dualfit, quadenv.

  here = fileparts(mfilename('fullpath'));
  root = fileparts(here);
  % the plug-ins and their sources are listed once, in plugins.txt: a line
  % per plug-in, its name and then its sources
  listed = lines_of(fullfile(root, 'plugins.txt'));
  plugins = cell(numel(listed), 2);
  for k = 1:numel(listed)
    words = strsplit(listed{k});
    plugins(k, :) = {words{1}, words(2:end)};
  end
  for k = 1:numel(varargin)
    if ~any(strcmp(varargin{k}, plugins(:, 1)))
      error('blockfit:compile:unknownPlugin', 'No plug-in is called "%s".', varargin{k});
    end
  end
  % every include names its layer from the project root ("compute/...")
  includes = {['-I' root]};
  in_octave = exist('OCTAVE_VERSION', 'builtin') ~= 0;
  if ~in_octave
    % the flags by the compiler mex will use, not by the platform
    compiler = mex.getCompilerConfigurations('C++', 'Selected');
    if isempty(compiler)
      error('blockfit:compile:noCompiler', 'No C++ compiler is set up for mex: run mex -setup C++ first.');
    end
    if ~isempty(strfind(compiler(1).Manufacturer, 'Microsoft'))
      matlab_flags = {'OPTIMFLAGS=/O2 /DNDEBUG', 'COMPFLAGS=$COMPFLAGS /fp:precise'};
    else
      matlab_flags = {'CXXOPTIMFLAGS=-O3 -DNDEBUG', 'CXXFLAGS=$CXXFLAGS -ffp-contract=off'};
    end
  end

  for k = 1:size(plugins, 1)
    name = plugins{k, 1};
    if ~isempty(varargin) && ~any(strcmp(name, varargin))
      continue;
    end
    sources = cellfun(@(f) fullfile(root, f), plugins{k, 2}, 'UniformOutput', false);
    if in_octave
      % mkoctfile puts its own -O2 first; the last -O given wins.
      out = fullfile(here, [name '.mex']);
      [text, status] = mkoctfile('--mex', '-O3', '-DNDEBUG', '-ffp-contract=off', ...
                                 includes{:}, '-o', out, sources{:});
      if status ~= 0
        error('blockfit:compile:failed', 'Building %s failed:\n%s', name, text);
      end
    else
      mex('-largeArrayDims', matlab_flags{:}, includes{:}, '-outdir', here, '-output', name, sources{:});
    end
    fprintf('built %s\n', name);
  end
end

function lines = lines_of(file)
  % the non-empty lines of a text file, as a cell array of strings
  lines = strtrim(strsplit(fileread(file), sprintf('\n')));
  lines = lines(~cellfun(@isempty, lines));
end
